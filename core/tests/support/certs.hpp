#pragma once
// The test certificate authority and the server certificate it signed
// (subject localhost, alternative names localhost and 127.0.0.1).

#include <string>

namespace velmora_test {

inline std::string cert_path(const char* name) { return std::string(VELMORA_TEST_CERTS) + "/" + name; }
inline std::string test_ca_file() { return cert_path("ca.pem"); }
inline std::string test_server_cert_file() { return cert_path("server.pem"); }
inline std::string test_server_key_file() { return cert_path("server.key"); }

}  // namespace velmora_test
