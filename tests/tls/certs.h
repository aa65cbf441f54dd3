#pragma once
// Throwaway certificates for the TLS tests, made with OpenSSL's API.

#include <string>
#include <vector>

enum class cert_key { rsa, ecdsa };

struct cert_files {
  std::string cert;  // PEM certificate path
  std::string key;   // PEM key path
};

// A self-signed certificate for the DNS names `sans` (none: no extension)
// with common name cn, valid from an hour ago for valid_seconds from now,
// written to dir/stem.crt and dir/stem.key.
cert_files make_cert(const std::string &dir, const std::string &stem, cert_key kind,
                     const std::vector<std::string> &sans, const std::string &cn, long valid_seconds);
