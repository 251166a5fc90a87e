/*
 * The state a forked child takes over from its parent. fork copies only the
 * calling thread: a lock that another thread of the parent held stays held in
 * the child for ever, a wait or a list that thread was changing stays half
 * done. So in the child each module that keeps state between driver runs
 * forgets the parent's (leaks it; freeing it could touch what was half
 * changed) and starts afresh, before anything of the child can use it. The
 * handler runs in the child before fork returns, with the child's one thread.
 */
#ifndef AFTER_FORK_H
#define AFTER_FORK_H

#include <memory>

namespace sn::after_fork {

/*
 * An object of the parent's built anew in place, without its destructor: a
 * mutex that a thread of the parent held, or the whole of a record around it.
 * Only for objects whose destructor does nothing that matters (a mutex, a
 * record of counters and texts).
 */
template <class T> void MakeNew(T &object) {
    std::construct_at(&object);
}

} // namespace sn::after_fork

#endif /* AFTER_FORK_H */
