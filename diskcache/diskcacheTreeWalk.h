// One walk over a tree below a volume directory: a context's tree (its hashed
// directory levels and the files in them) or a whole volume. The rescan, the
// sweep, the migration's copy and the leftover removal all walk with it, each
// deciding what an entry means to it and what a failure costs: the walk only
// says what each entry is.
//
// Nothing is followed: the tree's top is opened with the no-link rules of
// openBelow (or handed in open), every directory below it by one O_NOFOLLOW
// openat in its parent. A directory is entered once, by device and inode, so a
// bind mount of one into another does not walk it twice. An entry removed
// between the listing and the look (a concurrent delete, a sweep's rmdir) is
// Vanished, no error. Entries come depth first, in listing order unless the
// walker is asked for name order: a directory's entries follow its Directory
// entry, then its DirectoryEnd. (WalkKind and WalkLevel are declared in
// diskcacheFiles.h, for the tools' view of this walk.)
//
// One walker per thread; it holds a descriptor for each directory on the way
// down, closed as the walk leaves it (and all at once by stop or destruction).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/diskcacheFiles.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

// What failed for an Error entry.
enum class WalkStep {
    Open,  // opening a directory (the tree's top included)
    Stat,  // looking at an entry, or at a directory just opened
    List,  // reading a directory's listing: its DirectoryEnd follows, not whole
};

struct WalkEntry {
    WalkKind kind = WalkKind::Error;
    VolumePath path;
    std::string name;  // path's last name
    int depth = 0;     // 0 the walk's top, 1 what lies in it, ...
    WalkLevel level = WalkLevel::File;
    mode_t type = 0;       // the S_IFMT bits, as far as known (0 for Vanished, Error)
    bool statted = false;  // st holds the entry's stat, links not followed
    struct stat st {};
    // The open directory that holds the entry, for *at calls: valid until the
    // next call of next (-1 for the walk's top).
    int dir = -1;
    WalkStep step = WalkStep::Open;  // Error: what failed
    int error = 0;                   // Error: its errno
    bool listedWhole = false;        // DirectoryEnd: listed to its end, nothing left
};

// Which entries the walk stats (fstatat, links not followed) before it hands
// them over. Entries whose type the listing leaves out are statted always.
enum class WalkStat {
    Unknown,  // only those
    Files,    // and what the listing calls a regular file: a fresh look, for a
              // caller that acts on it (the listing is read ahead)
    All,      // and every other entry
};

// The order of a directory's entries.
enum class WalkOrder {
    Listing,  // as the listing gives them: what the cache's own walks take
    ByName,   // sorted by name (bytewise), for reports that must read the same on
              // every run: the listing is read whole first, and one that fails
              // gives its Error before any entry of the directory
};

// path as the top of a tree whose directory is taken for a volume's: links on
// the way to that directory are followed, none at path or below it (what an
// open of path with O_NOFOLLOW gives, all the way down).
VolumePath treeTop(const std::string& path);

// The directory that holds e, as a path below the volume directory ("" for
// what lies in the volume directory itself): where its counterpart lies in
// another volume's tree (a migration's other side).
std::string dirBelowVolume(const WalkEntry& e);

// Logs the Error entry e as the cache's walks log a failed open, stat or
// listing.
void logWalkError(const WalkEntry& e);

// The level of a directory depth below a walk's top; fromVolume as the
// walker's (the top a volume directory, else a top-level directory).
WalkLevel directoryLevel(int depth, bool fromVolume);

class TreeWalker {
public:
    // fromVolume: the walks start at volume directories (their top is Volume,
    // the directories in it Context), else at top-level directories.
    explicit TreeWalker(WalkStat stat = WalkStat::Unknown, bool fromVolume = false,
                        WalkOrder order = WalkOrder::Listing);
    ~TreeWalker();
    TreeWalker(const TreeWalker&) = delete;
    TreeWalker& operator=(const TreeWalker&) = delete;

    // Starts a walk of the tree top, which is opened by openBelow: 0, or the
    // errno of the open (ENOENT when nothing is there, ELOOP for a link),
    // when next then returns false. An unfinished walk is ended first; the
    // directories entered stay remembered.
    int begin(const VolumePath& top);
    // The same for a top the caller opened already (fd, taken over).
    void beginAt(int fd, const VolumePath& top);
    // Counts the directory st as entered: it is not walked into.
    void markEntered(const struct stat& st);
    // Counts the directory st as not entered (again): another path to it is
    // walked into.
    void forgetEntered(const struct stat& st);
    // Hands the directories this walker entered over to other, which takes
    // them for its own (and forgets its own); this walker then remembers none.
    // Two walks, one inside the other, share one memory this way: the caller
    // that walks a link's target on a second walker hands the memory to it and
    // back, and a loop is Visited across the two.
    void handEnteredTo(TreeWalker& other);

    // The next entry into *e: false when the walk is over. The first is the
    // top's Directory (or its Visited or Error).
    bool next(WalkEntry* e);
    // After a Directory entry: its entries are passed over, and its
    // DirectoryEnd (not whole) comes next.
    void skip();
    // The rest of the directory being listed (the one that holds the last
    // entry) is passed over: its DirectoryEnd, not whole, comes next.
    void leave();
    // Ends the walk: next returns false.
    void stop();

private:
    struct Open;
    bool enter(int fd, const VolumePath& path, int depth, int parent, WalkEntry* e);
    bool listingFailed(Open& o, int err, WalkEntry* e);
    bool nextByName(Open& o, WalkEntry* e);
    bool entryOf(const DirReader::Entry& d, WalkEntry* e);
    bool directoryEntry(WalkEntry* e);
    void endOf(WalkEntry* e);
    WalkLevel levelOf(int depth, bool directory) const;

    WalkStat m_stat;
    bool m_fromVolume;
    WalkOrder m_order;
    int m_pendingFd = -1;  // the top, opened and not yet entered
    VolumePath m_pendingPath;
    std::vector<std::unique_ptr<Open>> m_open;  // the directories on the way down
    std::set<std::pair<dev_t, ino_t>> m_entered;
    ptrdiff_t m_holder = -1;     // m_open's index of what holds the last entry, -1 none
    bool m_lastEntered = false;  // the last entry was a Directory, now m_open's last
};

}  // namespace ObjectStore
