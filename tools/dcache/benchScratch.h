// What a run of dcache bench makes and must take away again: its temporary
// volumes and root (BenchScratch), and what it leaves in directories the
// operator gave (RunLeftovers). Removal walks the trees itself, so that a long
// one (a --sync run on a disk leaves many files to unlink) shows its progress.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "progressLine.h"

namespace dcache {

// Removes path and everything below it, without following links, counting the
// entries removed in *removed and drawing the count on progress.
void removeTree(const std::string& path, ProgressLine& progress, uint64_t* removed);

// The directory made for a run without --volume or --root, under $TMPDIR: its
// volumes (tmpfs mounts where permitted) and root. Everything goes at remove()
// or destruction, mounts first, so that a removal never reaches into another
// file system.
class BenchScratch {
public:
    BenchScratch() = default;
    ~BenchScratch() {
        ProgressLine none(false);
        remove(none);
    }
    BenchScratch(const BenchScratch&) = delete;
    BenchScratch& operator=(const BenchScratch&) = delete;

    // The scratch directory, made on first use; "" with *error set when it
    // cannot be made.
    std::string dir(std::string* error);
    // A tmpfs of size bytes mounted on path; false, with the reason in *why,
    // when mounting is not permitted here.
    bool mountTmpfs(const std::string& path, uint64_t size, std::string* why);
    void remove(ProgressLine& progress);

private:
    std::string m_dir;
    std::vector<std::string> m_mounts;
};

// What a run leaves in directories the operator gave (its context's trees, a
// recycle directory or root that the cache made), removed at remove() or
// destruction, after the cache.
class RunLeftovers {
public:
    ~RunLeftovers() {
        ProgressLine none(false);
        remove(none);
    }
    void addTree(const std::string& path) { m_trees.push_back(path); }
    // Noted before the cache makes it: removed at the end only if it is new and
    // then empty but for the files the cache keeps in a root it used (named in
    // rootFiles).
    void addIfNew(const std::string& path, std::vector<std::string> rootFiles = {});
    void remove(ProgressLine& progress);

private:
    std::vector<std::string> m_trees;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_newDirs;
};

}  // namespace dcache
