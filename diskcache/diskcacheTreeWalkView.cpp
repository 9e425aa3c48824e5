// The tools' view of the tree walk (see TreeWalkView in diskcacheFiles.h): a
// stack of TreeWalkers, one for the walk the caller began and one more for
// each link target it descends into, the memory of directories entered handed
// from each to the next and back.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheTreeWalk.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

struct TreeWalkView::Impl {
    // One walk on the stack: its walker, and where its top is shown.
    struct Walk {
        std::unique_ptr<TreeWalker> walker;
        std::string shownAs;  // the path its top is shown as
        int depth;            // its top's depth in the view's walk
    };

    bool fromVolume;
    WalkOrder order;
    std::vector<Walk> walks;  // the walk begun first, then the descents; front() stays
    TreeWalkEntry last;       // the last entry handed over
    struct stat lastSt {};    // its stat, as far as the walker has it

    Impl(bool fromVolume_, bool byName)
        : fromVolume(fromVolume_), order(byName ? WalkOrder::ByName : WalkOrder::Listing) {
        walks.push_back(Walk{newWalker(), std::string(), 0});
    }

    std::unique_ptr<TreeWalker> newWalker() const {
        // Files statted for their sizes; the walker's own look, links not followed.
        return std::unique_ptr<TreeWalker>(new TreeWalker(WalkStat::Files, fromVolume, order));
    }

    // Ends every descent, the memory of directories entered handed back.
    void popTo(size_t size) {
        while (walks.size() > size) {
            walks.back().walker->handEnteredTo(*walks[walks.size() - 2].walker);
            walks.pop_back();
        }
    }

    // The walker's entry w of the walk on top of the stack, as the view shows it.
    void show(const WalkEntry& w, TreeWalkEntry* e) const {
        const Walk& walk = walks.back();
        *e = TreeWalkEntry();
        e->kind = w.kind;
        e->depth = walk.depth + w.depth;
        e->level =
            w.level == WalkLevel::File ? WalkLevel::File : directoryLevel(e->depth, fromVolume);
        // Joined as given ("vol/" gives "vol//A"), so paths read as the
        // operator's own spelling of the top.
        e->path = w.depth == 0 ? walk.shownAs : walk.shownAs + "/" + w.path.rel();
        const size_t slash = e->path.rfind('/');
        e->name = w.depth == 0 ? (slash == std::string::npos ? e->path : e->path.substr(slash + 1))
                               : w.name;
        if (w.statted && S_ISREG(w.st.st_mode)) {
            e->size = static_cast<uint64_t>(w.st.st_size);
            e->allocated = static_cast<uint64_t>(w.st.st_blocks) * 512;
        }
        e->error = w.kind == WalkKind::Error ? w.error : 0;
    }
};

TreeWalkView::TreeWalkView(bool fromVolume, bool byName) : m_impl(new Impl(fromVolume, byName)) {}

TreeWalkView::~TreeWalkView() = default;

int TreeWalkView::begin(const std::string& dir) {
    m_impl->popTo(1);
    m_impl->last = TreeWalkEntry();
    Impl::Walk& walk = m_impl->walks.front();
    walk.walker->stop();
    const int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    walk.shownAs = dir;
    walk.walker->beginAt(fd, belowVolume(dir, ""));
    return 0;
}

int TreeWalkView::descend() {
    const TreeWalkEntry& link = m_impl->last;
    if (link.kind != WalkKind::Link) return EINVAL;
    const int fd = sysOpen(link.path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    Impl::Walk walk{m_impl->newWalker(), link.path, link.depth};
    m_impl->walks.back().walker->handEnteredTo(*walk.walker);
    walk.walker->beginAt(fd, belowVolume(link.path, ""));
    m_impl->walks.push_back(std::move(walk));
    m_impl->last = TreeWalkEntry();
    return 0;
}

bool TreeWalkView::next(TreeWalkEntry* e) {
    WalkEntry w;
    while (!m_impl->walks.back().walker->next(&w)) {
        if (m_impl->walks.size() == 1) return false;
        m_impl->popTo(m_impl->walks.size() - 1);
    }
    m_impl->show(w, e);
    m_impl->last = *e;
    m_impl->lastSt = w.st;
    return true;
}

void TreeWalkView::skip(bool forget) {
    TreeWalker& walker = *m_impl->walks.back().walker;
    walker.skip();
    if (forget && m_impl->last.kind == WalkKind::Directory) walker.forgetEntered(m_impl->lastSt);
}

}  // namespace ObjectStore
