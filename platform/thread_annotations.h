// Thread-safety annotations for clang's analysis (-Wthread-safety): which
// lock guards a field, which a function needs, takes or gives back. Other
// compilers see nothing. `make test` builds the whole tree once with clang
// and -Werror, so a guarded field touched without its lock fails the build.
//
// Owns: nothing. Threads: not applicable. Failures: none.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

// A type that is a lock (a capability) named `x` in the diagnostics.
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for their scope.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)
// The field is read and written only while `x` is held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
// What the pointer field points to is used only while `x` is held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_ATTRIBUTE(acquired_after(__VA_ARGS__))
// The caller must hold / must not hold the locks.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes / gives back the locks (none named: the object itself).
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// Tells the analysis that the lock is held here (checked at run time, or
// known from the caller's contract).
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(lock_returned(x))
// Leaves the function out of the analysis; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)
