// Thread-safety annotations, checked by clang's -Wthread-safety (scripts/thread-safety.sh) and
// empty on every other compiler. They state which lock guards a member and which locks a
// function expects held, so that a change that reads a guarded member without its lock fails
// that build instead of showing up as a rare race.
//
// KxCriticalSection is re-entrant but the analysis counts a lock as held or not: code that
// enters a section it already holds, or lets go of one in the middle of a function, carries
// DC_NO_THREAD_SAFETY_ANALYSIS with a comment saying why.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
// Expands to the attribute x where the analysis exists.
#define DC_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef DC_THREAD_ANNOTATION
// Expands to nothing: this compiler has no such analysis.
#define DC_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define DC_CAPABILITY(name) DC_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock from construction to destruction.
#define DC_SCOPED_CAPABILITY DC_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with lock held.
#define DC_GUARDED_BY(lock) DC_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose pointee is read and written only with lock held.
#define DC_PT_GUARDED_BY(lock) DC_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function its caller calls holding the locks named.
#define DC_REQUIRES(...) DC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function its caller calls without the locks named, since it takes them.
#define DC_EXCLUDES(...) DC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns holding the locks named (this object's, for none).
#define DC_ACQUIRE(...) DC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that returns holding the locks named when it returns result.
#define DC_TRY_ACQUIRE(...) DC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that lets go of the locks named (this object's, for none).
#define DC_RELEASE(...) DC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function after whose call the analysis takes the locks named as held: for a
// lock held by a holder whose lock the analysis cannot name.
#define DC_ASSERT_CAPABILITY(...) DC_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
// A function returning a reference to the lock named.
#define DC_RETURN_CAPABILITY(lock) DC_THREAD_ANNOTATION(lock_returned(lock))
// A function the analysis leaves out; each use says why next to it.
#define DC_NO_THREAD_SAFETY_ANALYSIS DC_THREAD_ANNOTATION(no_thread_safety_analysis)
