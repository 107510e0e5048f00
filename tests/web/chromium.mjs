// Debian's Chromium started headless through puppeteer-core, as the browser
// tests (browser.test.mjs) and the benchmark (bench/web-bench.mjs) use it: the
// browser installed on the machine (CHROMIUM names another), never one
// downloaded, and nothing of its own going out to the network.
import puppeteer from 'puppeteer-core';

export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A browser with its profile in userDataDir (a fresh folder the caller removes).
export function launchChromium(userDataDir) {
  return puppeteer.launch({ executablePath: chromiumPath, userDataDir, args: chromiumArgs });
}
