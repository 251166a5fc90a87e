/* Scoped hold of the registry lock g_NodeListMutex (recursive). */
#ifndef REGISTRYLOCK_H
#define REGISTRYLOCK_H

#include <pthread.h>

#include "MqttHal.h"

namespace sn {

class RegistryLock {
public:
    RegistryLock() { pthread_mutex_lock(&g_NodeListMutex); }
    ~RegistryLock() { pthread_mutex_unlock(&g_NodeListMutex); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

} // namespace sn

#endif /* REGISTRYLOCK_H */
