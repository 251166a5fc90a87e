// Certificates and keys for TLS tests, made with the openssl command line:
// small EC keys, so a test program makes all it needs in well under a second.
#pragma once

#include <string>
#include <vector>

namespace sntest {

struct KeyPair {
    std::string cert; // PEM certificate file
    std::string key;  // PEM private key file, unencrypted
};

class TestPki {
public:
    // Creates the directory the files go to.
    explicit TestPki(std::string dir);

    // A self-signed CA named `name` (<dir>/<name>.crt and .key). Throws when openssl fails.
    KeyPair MakeCa(const std::string &name);
    // A certificate for `commonName` signed by the CA, with the subjectAltName entries given (e.g.
    // "DNS:localhost", "IP:127.0.0.1"; none: no subjectAltName). Throws when openssl fails.
    KeyPair MakeCert(const std::string &name, const KeyPair &ca, const std::string &commonName,
                     const std::vector<std::string> &altNames = {});

    const std::string &Dir() const { return dir_; }

private:
    std::string dir_;
};

// The lines of a PEM file between its BEGIN and END lines: the encoded key or certificate itself, for
// checking that none of it was printed.
std::vector<std::string> PemBody(const std::string &path);

} // namespace sntest
