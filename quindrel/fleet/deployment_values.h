// The operator's deployment values: the server list's verification key and the floor.
// Included by deployment.cpp alone; tests never use them.
#pragma once

#include <string_view>

namespace quindrel::fleet::values {

// Base64 DER SubjectPublicKeyInfo of the operator's RSA-2048 list-signing key.
inline constexpr std::string_view kVerificationKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAnWLPDQ03368RYm5UUp/LfeN6RnitB6j0Nh8rZ/+cKupk//"
    "IOtSl8oc4JBbUmmLwYE11qXR+1gmjLRZZ2uR1f0IfU5q6xBLOHQ+Sj8aw97+4f08qf5D/OpLShifzgsefaWgNHTtjn"
    "DQeSlUVMWtXyh0NB2nfjSdkpRkJr8JqP+SM3upm1hxf6H2/lDXp78+n8tXH4kwOcrZWcu5t6ICAPdlr1gWp7DRoi9q"
    "qfVDjOowuJbtM7gc2xo2R1rxq0CkfqSWNBY5IDKcvfTxwOPogU6z+yXuCkQ6HbXfbSDnHihmNyvbFM0ZYBsSMIHi1A"
    "b1bSFKJ7FKBY5VqiJook5DKMVQIDAQAB";

struct FloorEntry {
  std::string_view url;
  std::string_view region;
  std::string_view pin;  // empty: no pin, the system's certificate authorities decide
};

inline constexpr FloorEntry kFloor[3] = {
    {"https://rv-eu.quindrel.net", "eu-central", ""},
    {"https://rv-us.quindrel.net", "us-east",
     "0e620e428c7e2ff22d18f7be928e3aeb304aa6cadcc724eb3860e88e1b388b64"},
    {"https://rv-ap.quindrel.net", "ap-southeast",
     "46dc97f343fd3951bae89f040bc39b36c8b1d87bd2ab600ca7112f0d740741be"},
};

}  // namespace quindrel::fleet::values
