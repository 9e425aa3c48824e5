// The scratch and leftovers of dcache bench; see benchScratch.h.
#include "benchScratch.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dcache {

namespace {

// Creates the scratch directory and tmpfs mounts of a bench run, and deletes them and other
// leftovers at its end. The recursive walk here empties a directory before its rmdir and counts
// just the entries that really went, on top of whatever *removed already holds. Removal is best
// effort: an entry that cannot be removed is passed over in silence, and its parents then stay
// too. Both remove() methods clear their lists, so the later call from a destructor finds nothing
// left to do.
void removeBelow(const std::string& path, ProgressLine& progress, uint64_t* removed) {
    struct stat st;
    // lstat describes a link itself, so a link to a directory is unlinked below; stat would lead
    // the walk into its target.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            // The names are gathered and the stream closed before descending, so a deep tree holds
            // one directory open at a time and nothing is deleted during readdir.
            std::vector<std::string> names;
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            }
            closedir(d);
            for (const std::string& name : names) removeBelow(path + "/" + name, progress, removed);
        }
        if (::rmdir(path.c_str()) != 0) return;
    } else if (::unlink(path.c_str()) != 0) {
        return;
    }
    ++*removed;
    progress.draw("cleaning up: removed " + std::to_string(*removed) + " files and directories");
}

}  // namespace

void removeTree(const std::string& path, ProgressLine& progress, uint64_t* removed) {
    removeBelow(path, progress, removed);
}

std::string BenchScratch::dir(std::string* error) {
    if (!m_dir.empty()) return m_dir;
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dcache-bench.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = "cannot make a scratch directory " + pattern + ": " + strerror(errno);
        return "";
    }
    m_dir = pattern;
    return m_dir;
}

bool BenchScratch::mountTmpfs(const std::string& path, uint64_t size, std::string* why) {
    if (geteuid() != 0) {
        *why = "tmpfs needs root";
        return false;
    }
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        *why = std::string("tmpfs not permitted: ") + strerror(errno);
        return false;
    }
    // Noted after the mount succeeded, so remove() unmounts nothing that this object did not
    // mount.
    m_mounts.push_back(path);
    return true;
}

void BenchScratch::remove(ProgressLine& progress) {
    // MNT_DETACH takes the mount out of the tree at once, even while files in it are open.
    for (const std::string& m : m_mounts) ::umount2(m.c_str(), MNT_DETACH);
    m_mounts.clear();
    if (m_dir.empty()) return;
    uint64_t removed = 0;
    removeTree(m_dir, progress, &removed);
    m_dir.clear();
}

void RunLeftovers::addIfNew(const std::string& path, std::vector<std::string> rootFiles) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) m_newDirs.push_back({path, std::move(rootFiles)});
}

void RunLeftovers::remove(ProgressLine& progress) {
    uint64_t removed = 0;
    // Trees go first: one that lies in a directory of m_newDirs would keep the rmdir below from
    // succeeding.
    for (const std::string& t : m_trees) removeTree(t, progress, &removed);
    for (const auto& d : m_newDirs) {
        // Just the named files are unlinked; rmdir refuses a directory that still holds anything
        // else, which protects files the run did not expect.
        for (const std::string& f : d.second) ::unlink((d.first + "/" + f).c_str());
        ::rmdir(d.first.c_str());
    }
    m_trees.clear();
    m_newDirs.clear();
}

}  // namespace dcache
