/* Puts a PEM certificate into, or takes it out of, the current user's ROOT
 * store: "varno-test-root-store add|remove FILE". Exit 0 when done. For the
 * tests that show a root the system trusts is not trusted in place of the
 * named CA; run only in a test's own Wine prefix. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "remove") != 0)) {
        fprintf(stderr, "usage: varno-test-root-store add|remove FILE\n");
        return 64;
    }
    FILE* file = fopen(argv[2], "rb");
    if (file == NULL) return 66;
    static char pem[65536];
    const size_t size = fread(pem, 1, sizeof pem - 1, file);
    fclose(file);
    BYTE der[16384];
    DWORD derSize = sizeof der;
    if (!CryptStringToBinaryA(pem, (DWORD)size, CRYPT_STRING_BASE64HEADER, der, &derSize, NULL, NULL)) return 65;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (root == NULL) return 70;
    int status = 0;
    if (strcmp(argv[1], "add") == 0) {
        if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, derSize, CERT_STORE_ADD_REPLACE_EXISTING,
                                              NULL)) {
            status = 70;
        }
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, derSize);
        PCCERT_CONTEXT found = wanted == NULL ? NULL
                                              : CertFindCertificateInStore(root, X509_ASN_ENCODING, 0,
                                                                           CERT_FIND_EXISTING, wanted, NULL);
        if (found != NULL && !CertDeleteCertificateFromStore(found)) status = 70;
        if (wanted != NULL) CertFreeCertificateContext(wanted);
    }
    CertCloseStore(root, 0);
    return status;
}
