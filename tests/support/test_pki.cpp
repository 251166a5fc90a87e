/*
 * Builds openssl command lines, runs them through the shell and leaves the keys and certificates
 * as files in one directory. MakeCa comes first, since MakeCert signs with the certificate and key
 * files it returns.
 */
#include "test_pki.hpp"

#include <cstdlib>
#include <stdexcept>

#include "test_env.hpp"

namespace sntest {

namespace {

// -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
const char kNewKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void Run(const std::string &command) {
    // openssl chats on standard error even when it succeeds; a failure is reported by the exception.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

} // namespace

TestPki::TestPki(std::string dir) : dir_(std::move(dir)) {
    Run("mkdir -p '" + dir_ + "'");
}

KeyPair TestPki::MakeCa(const std::string &name) {
    const KeyPair ca{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
    Run("openssl req -x509 " + std::string(kNewKey) + " -days 2 -subj '/CN=" + name + "' -keyout '" + ca.key +
        "' -out '" + ca.cert + "'");
    return ca;
}

KeyPair TestPki::MakeCert(const std::string &name, const KeyPair &ca, const std::string &commonName,
                          const std::vector<std::string> &altNames) {
    const KeyPair pair{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
    const std::string csr = dir_ + "/" + name + ".csr";
    std::string names;
    for (const auto &n : altNames) {
        // The entries become one comma-separated value, such as DNS:localhost,IP:127.0.0.1.
        names += (names.empty() ? "" : ",") + n;
    }
    Run("openssl req " + std::string(kNewKey) + " -subj '/CN=" + commonName + "' -keyout '" + pair.key +
        "' -out '" + csr + "'" + (names.empty() ? "" : " -addext 'subjectAltName=" + names + "'"));
    // Signing a request leaves out its extensions by default; -copy_extensions copy carries the
    // subjectAltName into the certificate. -CAcreateserial makes the CA's serial file when there
    // is none.
    Run("openssl x509 -req -in '" + csr + "' -CA '" + ca.cert + "' -CAkey '" + ca.key +
        "' -CAcreateserial -copy_extensions copy -days 2 -out '" + pair.cert + "'");
    return pair;
}

std::vector<std::string> PemBody(const std::string &path) {
    std::vector<std::string> body;
    for (const auto &line : LinesWith(ReadFile(path), "")) {
        // rfind from position 0 tests just the start of the line, which drops the BEGIN and END
        // lines. An unreadable file gives an empty result.
        if (!line.empty() && line.rfind("-----", 0) != 0) {
            body.push_back(line);
        }
    }
    return body;
}

} // namespace sntest
