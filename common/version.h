// The version shown in both programs' banners (the JPEG maker comment carries
// the same one). One definition, so that a program may use both drivers' headers.
#pragma once

constexpr const char versionString[] = "1.5";
