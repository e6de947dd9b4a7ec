#pragma once

// A development certificate (CA, server certificate and key) made at test
// time by tests/common/make-test-cert in a fresh temporary folder; no key is ever
// kept in the tree. Needs CW_SOURCE_DIR defined by the test folder.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/TempFolder.h"

namespace cw::test {

class DevCertificate {
 public:
  // With a pass phrase, the key is encrypted with it.
  explicit DevCertificate(const std::string& passPhrase = "") {
    std::string command = "'" CW_SOURCE_DIR "/tests/common/make-test-cert' ";
    if (!passPhrase.empty())
      command = "printf '%s\\n' '" + passPhrase + "' | " + command + "--encrypt ";
    command += "'" + Folder() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-cert failed");
  }

  // With a trailing "/", as the console takes it.
  std::string Folder() const { return folder_.Path("Cert") + "/"; }
  std::string CaFile() const { return Folder() + "CAcert.pem"; }
  std::string CertFile() const { return Folder() + "WSScert.pem"; }
  std::string KeyFile() const { return Folder() + "WSSkey.pem"; }

 private:
  TempFolder folder_;
};

// One plain-key certificate for a whole test program: making one costs
// several openssl runs.
inline const DevCertificate& SharedDevCertificate() {
  static const DevCertificate certs;
  return certs;
}

}  // namespace cw::test
