#include "console/UpstreamTls.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "tls/CwSSLOpenSSL.h"

namespace cw {

TCwUpstreamTls MakeUpstreamTls(std::string authorityFile) {
  return [authorityFile = std::move(authorityFile)](TCwTCPConnection& connection,
                                                    const TCwUpstreamAddress& address) {
    auto intercept = std::make_shared<TCwConnectionInterceptOpenSSL>();
    TCwSSLOptions& options = intercept->SSLOptions();
    options.Method = TCwSSLVersion::sslvSSLv23;
    options.PeerName = UpstreamHostName(address);
    if (!address.Insecure) {
      options.SystemAuthorities = true;
      std::error_code error;
      if (std::filesystem::is_regular_file(authorityFile, error))
        options.RootCertFile = authorityFile;
      options.VerifyMode = {TCwSSLVerifyMode::sslvrfPeer};
      // OpenSSL's verdict (chain and name) is the one that counts.
      intercept->OnVerifyPeer = [](TCwX509&) { return true; };
    }
    intercept->AttachSocket(&connection.SocketBinding());
    connection.SetIntercept(std::move(intercept));
    connection.SetInterceptEnabled(true);
  };
}

}  // namespace cw
