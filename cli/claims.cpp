// The files a run has claimed: the outputs it has written and the sources it
// has still to read.
//
// Output names are made by cutting a source's name at its first '.', so
// several sources can share one output: holiday.2023.gif, holiday.2024.gif and
// holiday.gif all make holiday.JPG. Replacing an output that this run wrote
// from another source, or a file it has still to read, would lose a picture
// without a word; such a source is skipped instead and keeps its file, also
// under -k. An output written again from its own source (a file matched by
// two patterns) loses nothing and is written again as before, and files left
// by earlier runs follow the usual rules (-a replaces them, else the question).
//
// Names are compared as the file system compares them: by the device and
// inode they open, so that two spellings of one file on a file system that
// ignores case, or two links to it, are one name. A recorded file counts only
// while its own name still opens it: a source deleted under -k is gone, and
// the inode number it leaves may be given to a new file.
#include "cli/cli.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

namespace {

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

bool identityOf(const char* path, Identity& identity) {
    struct stat info;
    if (stat(path, &info) != 0) return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

// A file as the run recorded it, while its name still opens it.
struct Recorded {
    std::string name;
    Identity identity;
    bool stillThere() const {
        Identity now;
        return identityOf(name.c_str(), now) && now == identity;
    }
};

// A source still to read, by its name; the file it opens is looked up the
// first time an existing output is weighed against the sources (a run onto
// new names never needs it).
struct Pending {
    Recorded file;
    bool looked = false, found = false;
};

struct WrittenOutput {
    Recorded output, source;
};

std::vector<Pending> sourcesToRead;  // one entry per match still to come
std::vector<WrittenOutput> outputsWritten;

// What the batch loop decided for the file of this worker (cli/workers.cpp).
bool claimAssigned = false;
OutputClaim assignedClaim;

// The file a source still to read opens, once looked up; false when none.
bool opensFile(Pending& pending, const Identity& identity) {
    if (!pending.looked) {
        pending.looked = true;
        pending.found = identityOf(pending.file.name.c_str(), pending.file.identity);
    }
    return pending.found && pending.file.identity == identity;
}

}  // namespace

void expectBatchSources(const std::vector<std::string>& sources) {
    for (const std::string& source : sources) sourcesToRead.push_back({{source, {}}});
}

// The match is taken by its name as the patterns gave it, or else by the file
// its name opens (the same file spelt otherwise by another pattern).
void takeBatchSource(const char* source) {
    for (size_t i = 0; i < sourcesToRead.size(); i++) {
        if (sourcesToRead[i].file.name == source) {
            sourcesToRead.erase(sourcesToRead.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
    Identity identity;
    if (!identityOf(source, identity)) return;
    for (size_t i = 0; i < sourcesToRead.size(); i++) {
        if (opensFile(sourcesToRead[i], identity)) {
            sourcesToRead.erase(sourcesToRead.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

size_t batchSourcesLeft() { return sourcesToRead.size(); }

void returnBatchSource(const char* source) { sourcesToRead.push_back({{source, {}}}); }

OutputClaim outputClaim(const char* source, const char* output) {
    OutputClaim claim;
    Identity target;
    if (!identityOf(output, target)) return claim;  // a new name replaces nothing
    Identity own;
    bool ownLooked = false, haveOwn = false;
    for (const WrittenOutput& written : outputsWritten) {
        if (!(written.output.identity == target) || !written.output.stillThere()) continue;
        if (!ownLooked) {
            haveOwn = identityOf(source, own);
            ownLooked = true;
        }
        if (haveOwn && written.source.identity == own && written.source.stillThere()) continue;
        claim.kind = OutputClaim::written;
        claim.by = written.source.name;
        return claim;
    }
    for (Pending& pending : sourcesToRead) {
        if (opensFile(pending, target) && pending.file.stillThere()) {
            claim.kind = OutputClaim::toBeRead;
            return claim;
        }
    }
    return claim;
}

void noteOutputWritten(const char* source, const char* output, const struct stat* sourceInfo) {
    WrittenOutput entry{{output, {}}, {source, {}}};
    if (!identityOf(output, entry.output.identity)) return;
    if (sourceInfo != nullptr)
        entry.source.identity = {sourceInfo->st_dev, sourceInfo->st_ino};
    else
        identityOf(source, entry.source.identity);
    outputsWritten.push_back(entry);
}

void assignOutputClaim(const OutputClaim* claim) {
    claimAssigned = claim != nullptr;
    assignedClaim = claim != nullptr ? *claim : OutputClaim();
}

bool skipClaimedOutput(const char* source, const char* output) {
    const OutputClaim claim = claimAssigned ? assignedClaim : outputClaim(source, output);
    switch (claim.kind) {
        case OutputClaim::written:
            std::fprintf(stderr, "%12s -- skipped: %s was written from %s in this run\n", source, output,
                         claim.by.c_str());
            return true;
        case OutputClaim::toBeRead:
            std::fprintf(stderr, "%12s -- skipped: %s is a source this run has still to read\n", source, output);
            return true;
        case OutputClaim::none:
            break;
    }
    return false;
}
