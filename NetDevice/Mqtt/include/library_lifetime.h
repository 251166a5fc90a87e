/*
 * The library's own lifetime, as threads that may outlive a stop see it.
 *
 * A thread that a stop leaves behind (inside the host's callback, or inside
 * a name look-up) still runs the library's code: the library must stay
 * mapped until it has left. And the library's clean-up must tell an unload
 * (dlclose, the process goes on) from the process's exit (nothing needs
 * freeing, and nothing may be waited for).
 */
#ifndef LIBRARY_LIFETIME_H
#define LIBRARY_LIFETIME_H

namespace sn::lifetime {

/*
 * True once the library is being unloaded by dlclose. The C library runs a
 * library's ELF destructors and its C++ static destructors in opposite
 * orders in the two cases: dlclose runs the function that sets this before
 * any static object is destroyed, exit runs it after them. So a static
 * object's destructor reads false at exit and true at an unload.
 */
bool Unloading();

/*
 * Keeps the library mapped for the rest of the process. Does nothing while
 * the library is being unloaded: the unloading thread holds the loader's
 * lock, and a dlopen then would never return; an unload waits for its
 * threads instead.
 */
void PinLibrary();

} // namespace sn::lifetime

#endif /* LIBRARY_LIFETIME_H */
