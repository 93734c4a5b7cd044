// Clang's thread-safety annotations: which lock guards a field, which lock a
// function needs, takes or lets go. A build with clang and -Wthread-safety
// refuses code that breaks them; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QUOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUOR_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define QUOR_CAPABILITY(name) QUOR_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from their construction to their end.
#define QUOR_SCOPED_CAPABILITY QUOR_THREAD_ANNOTATION(scoped_lockable)
#define QUOR_GUARDED_BY(lock) QUOR_THREAD_ANNOTATION(guarded_by(lock))
#define QUOR_REQUIRES(...) QUOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUOR_EXCLUDES(...) QUOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUOR_ACQUIRE(...) QUOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUOR_RELEASE(...) QUOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few functions that take a lock in one call and let it go in
// another (the fork handlers); the analysis cannot follow them.
#define QUOR_NO_THREAD_SAFETY_ANALYSIS QUOR_THREAD_ANNOTATION(no_thread_safety_analysis)
