// Adds a certificate authority (a DER file) to the user's root store of the wine prefix, as a user who
// trusts it would: the program's HTTPS client on WinHTTP then accepts servers it issued.
// Usage: trust_ca FILE.der; ends with 0 when the store holds it.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_ca FILE.der\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), {});
  if (der.empty()) {
    std::fprintf(stderr, "trust_ca: %s: no certificate\n", argv[1]);
    return 1;
  }
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "trust_ca: can't open the user's root store (error %lu)\n", ::GetLastError());
    return 1;
  }
  BOOL added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                  nullptr);
  DWORD error = ::GetLastError();
  ::CertCloseStore(root, 0);
  if (!added) {
    std::fprintf(stderr, "trust_ca: can't add %s (error %lu)\n", argv[1], error);
    return 1;
  }
  return 0;
}
