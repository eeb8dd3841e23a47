// Capability annotations for clang's thread-safety analysis (-Wthread-safety): a field names the
// mutex that guards it, a function the mutexes it needs held or must not hold. Under clang they
// are checked at compile time; other compilers see nothing. Installed because the platform
// stand-ins that a viewer includes carry them; prefixed so that they cannot meet a viewer's own
// macros of the same short names.
#pragma once

#if defined(__clang__)
#define HISTVIEW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HISTVIEW_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks (a mutex).
#define HISTVIEW_CAPABILITY(name) HISTVIEW_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock from construction to destruction.
#define HISTVIEW_SCOPED_CAPABILITY HISTVIEW_THREAD_ANNOTATION(scoped_lockable)
// A field that is read or written only with the mutex held.
#define HISTVIEW_GUARDED_BY(x) HISTVIEW_THREAD_ANNOTATION(guarded_by(x))
// The caller holds the mutexes.
#define HISTVIEW_REQUIRES(...) HISTVIEW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes (gives up) the mutexes, which the caller does not (does) hold.
#define HISTVIEW_ACQUIRE(...) HISTVIEW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HISTVIEW_RELEASE(...) HISTVIEW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must not hold the mutexes (the function takes them itself).
#define HISTVIEW_EXCLUDES(...) HISTVIEW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Turns the analysis off for one function, whose locking the analysis cannot follow (a set of
// locks taken in a loop); the function says why.
#define HISTVIEW_NO_THREAD_SAFETY_ANALYSIS HISTVIEW_THREAD_ANNOTATION(no_thread_safety_analysis)
