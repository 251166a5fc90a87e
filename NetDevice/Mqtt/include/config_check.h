/*
 * The check of a configuration file before it is deployed
 * (vozUzozOra_CheckConfig, inc/vozUzozOra_Check.h): the driver's own loader
 * and client set-up over a file, without connecting and without touching the
 * running driver.
 */
#ifndef CONFIG_CHECK_H
#define CONFIG_CHECK_H

#include <string>

namespace mqttcfg {

struct CheckResult {
    /* Whether the driver would load the file and set a client up from it. */
    bool ok = false;
    /* The summary of a good file, or the errors of a refused one; lines without a final line end. */
    std::string text;
};

CheckResult CheckConfigFile(const std::string &path);

} // namespace mqttcfg

#endif /* CONFIG_CHECK_H */
