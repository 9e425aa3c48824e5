// The tree walk; see diskcacheTreeWalk.h.
#include "diskcache/diskcacheTreeWalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "diskcache/diskcacheInternal.h"
#include "diskcache/diskcacheTypes.h"
#include "diskcache/scopedHandles.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

// Turns a tree of directories into a stream of entries, one for each call of next. begin or
// beginAt parks an open descriptor for the top; the first next enters it, and each later call
// works on the directory at the back of m_open, a stack that holds the way down. Entering a
// directory pushes it, so its contents come before the rest of its parent's, and endOf pops it.
// skip and leave only set flags that the following next acts on. The identities in m_entered
// outlast stop, so they also bar repeats across walks made by one walker.
static_assert(NUM_DIR_LEVELS == 2, "WalkLevel names two hashed levels");

namespace {

// name in dir; below the volume from the name on when dir is the volume
// itself, so that rel() never begins with a '/'.
VolumePath childPath(const VolumePath& dir, const std::string& name) {
    VolumePath p = childOf(dir, name);
    // For "ab" in the volume "/vol", the path "/vol/ab" has 7 characters, so below becomes 7 - 2 =
    // 5, just past the slash.
    if (dir.below >= dir.path.size()) p.below = p.path.size() - name.size();
    return p;
}

}  // namespace

// Splits at the last slash: "/a/b" gives volume "/a" and name "b", "/b" gives "/" and "b", and a
// bare "b" gives an empty volume. With a trailing slash, as in "/a/b/", the whole path is the
// volume and nothing lies below it.
VolumePath treeTop(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return belowVolume("", path);
    if (slash == 0) return belowVolume("/", path.substr(1));
    if (slash + 1 == path.size()) return belowVolume(path, "");
    return belowVolume(path.substr(0, slash), path.substr(slash + 1));
}

// "ab/cd/x" gives "ab/cd"; a plain "x" has no slash and gives "".
std::string dirBelowVolume(const WalkEntry& e) {
    const std::string rel = e.path.rel();
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

void logWalkError(const WalkEntry& e) {
    const char* path = e.path.path.c_str();
    if (e.step == WalkStep::Open) {
        DC_LOG(-1, "Error: can't open directory [%s] (%d)", path, e.error);
    } else if (e.step == WalkStep::Stat) {
        DC_LOG(-1, "Error: can't stat [%s] (%d)", path, e.error);
    } else {
        DC_LOG(-1, "Error: can't read directory [%s] (%d)", path, e.error);
    }
}

struct TreeWalker::Open {
    // One entry of a listing read whole (WalkOrder::ByName).
    struct Listed {
        std::string name;
        unsigned char type;
        ino_t ino;
        bool operator<(const Listed& o) const { return name < o.name; }
    };

    Open(int fd, const VolumePath& path_, const std::string& name_, int depth_, int parent_)
        : dir(fd), path(path_), name(name_), depth(depth_), parent(parent_) {}

    DirReader dir;  // read through the I/O layer, which fault tests reach
    VolumePath path;
    std::string name;
    int depth;
    int parent;            // the descriptor of the directory that holds it, -1 for the top
    // Checked by next before anything more is read, and the reason endOf reports the listing as
    // not whole.
    bool leaving = false;  // the rest of its listing is passed over
    bool listed = false;   // ByName: the listing was read into byName
    std::vector<Listed> byName;
    size_t at = 0;  // ByName: the next of byName to hand over
};

TreeWalker::TreeWalker(WalkStat stat, bool fromVolume, WalkOrder order)
    : m_stat(stat), m_fromVolume(fromVolume), m_order(order) {}

TreeWalker::~TreeWalker() { stop(); }

int TreeWalker::begin(const VolumePath& top) {
    stop();
    const int fd = openBelow(top, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    beginAt(fd, top);
    return 0;
}

// Nothing is read or remembered here: the descriptor waits in m_pendingFd until next enters it,
// and stop closes it if that never happens.
void TreeWalker::beginAt(int fd, const VolumePath& top) {
    stop();
    m_pendingFd = fd;
    m_pendingPath = top;
}

void TreeWalker::markEntered(const struct stat& st) { m_entered.insert({st.st_dev, st.st_ino}); }

void TreeWalker::forgetEntered(const struct stat& st) { m_entered.erase({st.st_dev, st.st_ino}); }

void TreeWalker::handEnteredTo(TreeWalker& other) {
    // Without this check, handing over to itself would end in the clear below and lose the whole
    // memory.
    if (&other == this) return;
    other.m_entered = std::move(m_entered);
    m_entered.clear();
}

void TreeWalker::stop() {
    m_open.clear();
    if (m_pendingFd >= 0) sysClose(m_pendingFd);
    m_pendingFd = -1;
    m_holder = -1;
    m_lastEntered = false;
}

void TreeWalker::skip() {
    // Has an effect only directly after a Directory entry; after a Visited or an Error the back of
    // m_open is some other directory, which must go on.
    if (m_lastEntered && !m_open.empty()) m_open.back()->leaving = true;
}

void TreeWalker::leave() {
    // The directories entered below the holder are left with it.
    for (size_t i = m_holder < 0 ? 0 : static_cast<size_t>(m_holder); i < m_open.size(); ++i)
        m_open[i]->leaving = true;
}

WalkLevel directoryLevel(int depth, bool fromVolume) {
    // A walk that starts at a top-level directory is one level further down, so its depth 0 counts
    // as 1, Context, and its depth 2 as Hashed2.
    switch (fromVolume ? depth : depth + 1) {
        case 0:
            return WalkLevel::Volume;
        case 1:
            return WalkLevel::Context;
        case 2:
            return WalkLevel::Hashed1;
        case 3:
            return WalkLevel::Hashed2;
        default:
            return WalkLevel::Deeper;
    }
}

WalkLevel TreeWalker::levelOf(int depth, bool directory) const {
    return directory ? directoryLevel(depth, m_fromVolume) : WalkLevel::File;
}

bool TreeWalker::next(WalkEntry* e) {
    m_lastEntered = false;
    if (m_pendingFd >= 0) {
        m_holder = -1;
        // The member is cleared before enter runs, because enter takes the descriptor over
        // whatever the outcome; left set, it would be closed a second time by stop.
        return enter(std::exchange(m_pendingFd, -1), m_pendingPath, 0, -1, e);
    }
    while (!m_open.empty()) {
        Open& o = *m_open.back();
        // Recorded before the entry is handled: entryOf may push a child, and the holder must
        // still be the directory that was listed.
        m_holder = static_cast<ptrdiff_t>(m_open.size()) - 1;
        if (o.leaving) {
            endOf(e);
            return true;
        }
        if (m_order == WalkOrder::ByName) return nextByName(o, e);
        int listed = 0;
        DirReader::Entry d;
        const bool more = o.dir.next(&d, &listed);
        if (!more && listed != 0) return listingFailed(o, listed, e);
        if (!more) {
            endOf(e);
            return true;
        }
        return entryOf(d, e);
    }
    return false;
}

bool TreeWalker::listingFailed(Open& o, int err, WalkEntry* e) {
    // A listing cut short must not pass for a whole one: a migration would
    // copy part of a tree and switch to it.
    *e = WalkEntry();
    e->kind = WalkKind::Error;
    e->step = WalkStep::List;
    e->error = err;
    e->path = o.path;
    e->name = o.name;
    e->depth = o.depth;
    e->level = levelOf(o.depth, true);
    e->type = S_IFDIR;
    e->dir = o.parent;
    // The directory stays on the stack, so the next call pops it and hands over its DirectoryEnd.
    o.leaving = true;
    return true;
}

bool TreeWalker::nextByName(Open& o, WalkEntry* e) {
    if (!o.listed) {
        o.listed = true;
        int listed = 0;
        DirReader::Entry d;
        while (o.dir.next(&d, &listed)) o.byName.push_back({d.name, d.type, d.ino});
        // What a failed listing gave is no order of the directory's entries:
        // none of them is handed over.
        if (listed != 0) {
            o.byName.clear();
            return listingFailed(o, listed, e);
        }
        std::sort(o.byName.begin(), o.byName.end());
    }
    if (o.at == o.byName.size()) {
        endOf(e);
        return true;
    }
    const Open::Listed& l = o.byName[o.at++];
    // The name pointer stays good while entryOf pushes a child: m_open may move its pointers, but
    // not the Open that owns byName.
    return entryOf(DirReader::Entry{l.name.c_str(), l.type, l.ino}, e);
}

void TreeWalker::endOf(WalkEntry* e) {
    std::unique_ptr<Open> o = std::move(m_open.back());
    m_open.pop_back();
    *e = WalkEntry();
    e->kind = WalkKind::DirectoryEnd;
    // Must be read before the entry is finished with: true only if the listing ran out by itself,
    // not after skip, leave or a failed listing.
    e->listedWhole = !o->leaving;
    e->path = std::move(o->path);
    e->name = std::move(o->name);
    e->depth = o->depth;
    e->level = levelOf(o->depth, true);
    e->type = S_IFDIR;
    e->dir = o->parent;
    o->dir.close();
    // The parent becomes the holder, so leave after a DirectoryEnd gives up the parent's remaining
    // entries; -1 once the top has ended.
    m_holder = static_cast<ptrdiff_t>(m_open.size()) - 1;
}

bool TreeWalker::entryOf(const DirReader::Entry& d, WalkEntry* e) {
    const Open& o = *m_open.back();
    *e = WalkEntry();
    e->name = d.name;
    e->path = childPath(o.path, e->name);
    e->depth = o.depth + 1;
    e->dir = o.dir.fd();
    // The entry's type, links not followed: the listing tells it unless the
    // file system leaves it out, which is then asked.
    mode_t type = DTTOIF(d.type);
    // Directories need no look here under Files, since enter stats each one through its own
    // descriptor.
    const bool look = d.type == DT_UNKNOWN || m_stat == WalkStat::All ||
                      (m_stat == WalkStat::Files && d.type == DT_REG);
    if (look) {
        if (sysFstatAt(e->dir, d.name, &e->st, AT_SYMLINK_NOFOLLOW) != 0) {
            e->error = errno;
            e->kind = e->error == ENOENT ? WalkKind::Vanished : WalkKind::Error;
            e->step = WalkStep::Stat;
            if (e->error == ENOENT) e->error = 0;
            return true;
        }
        e->statted = true;
        type = e->st.st_mode & S_IFMT;
    }
    e->type = type;
    e->level = levelOf(e->depth, S_ISDIR(type));
    if (S_ISDIR(type)) return directoryEntry(e);
    if (S_ISLNK(type)) {
        e->kind = WalkKind::Link;
    } else if (!S_ISREG(type)) {
        e->kind = WalkKind::NotRegular;
    } else {
        e->kind = isOwnFileName(e->name) ? WalkKind::Leftover : WalkKind::File;
    }
    return true;
}

bool TreeWalker::directoryEntry(WalkEntry* e) {
    // Opens a single name relative to the parent's descriptor, so renaming a directory higher up
    // can't lead the walk elsewhere.
    const int fd = sysOpenAt(e->dir, e->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) return enter(fd, e->path, e->depth, e->dir, e);
    int err = errno;
    if (err == ENOTDIR) {
        // What O_NOFOLLOW with O_DIRECTORY gives a link, and a file too: the
        // entry changed since it was listed.
        struct stat st;
        if (sysFstatAt(e->dir, e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
    }
    // Only a link ends up here; an entry that has become a regular file keeps ENOTDIR and is
    // reported as an Open error.
    if (err == ELOOP) {
        e->kind = WalkKind::Link;
        e->type = S_IFLNK;
        e->level = WalkLevel::File;
    } else if (err == ENOENT) {
        e->kind = WalkKind::Vanished;
    } else {
        e->kind = WalkKind::Error;
        e->step = WalkStep::Open;
        e->error = err;
    }
    // A stat taken before the failed open may describe what the name stood for earlier, so it is
    // not offered as the entry's.
    e->statted = false;
    return true;
}

bool TreeWalker::enter(int fd, const VolumePath& path, int depth, int parent, WalkEntry* e) {
    // Built apart from *e because path may refer to e->path, which resetting *e first would empty;
    // after the move it holds the same path again.
    WalkEntry entry;
    entry.path = path;
    entry.name = nameOf(path);
    entry.depth = depth;
    entry.level = levelOf(depth, true);
    entry.type = S_IFDIR;
    entry.dir = parent;
    *e = std::move(entry);
    // Stats the open descriptor, not the name, so the identity checked below is that of the
    // directory which will be listed.
    if (sysFstat(fd, &e->st) != 0) {
        e->kind = WalkKind::Error;
        e->step = WalkStep::Stat;
        e->error = errno;
        sysClose(fd);
        return true;
    }
    e->statted = true;
    // Inode numbers are unique only within a device, hence the pair. insert reports false for a
    // pair already there, whether walked or set by markEntered.
    if (!m_entered.insert({e->st.st_dev, e->st.st_ino}).second) {
        e->kind = WalkKind::Visited;
        sysClose(fd);
        return true;
    }
    // From here the Open owns the descriptor; the two early returns above close it themselves.
    std::unique_ptr<Open> o(new Open(fd, path, e->name, depth, parent));
    m_open.push_back(std::move(o));
    e->kind = WalkKind::Directory;
    m_lastEntered = true;
    return true;
}

}  // namespace ObjectStore
