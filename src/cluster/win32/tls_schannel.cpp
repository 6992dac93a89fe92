// TLS in VARNO.dll over Schannel, loaded at run time (secur32.dll for the
// protocol, crypt32.dll for certificates) the first time a client of a
// https:// member is made: the library's static imports stay the three
// system DLLs, and a process in local mode never maps either. Only the SDK's
// types are used; every function is reached through the loaded modules.
// Divisions: the libraries; the settings; the context (CA store from a PEM
// file, client certificate from a PKCS#12 file, credentials); verification
// of the member's certificate; the session (handshake, records, close).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // the URL retrieval timeout
#include <windows.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS, which needs UNICODE_STRING
#include <winternl.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/settings.h"
#include "cluster/tls.h"
#include "cluster/win32/resolve.h"
#include "common/hex.h"
#include "platform/unique_handle.h"

namespace varno::cluster {
namespace {

// --- The libraries
// Every function of crypt32.dll used, one row each: the member's name, the
// exported name, the result and the parameters. secur32.dll gives its table.
// clang-format off
#define VARNO_CRYPT_FUNCTIONS(X)                                                                                  \
    X(openStore, "CertOpenStore", HCERTSTORE, (LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*))             \
    X(closeStore, "CertCloseStore", BOOL, (HCERTSTORE, DWORD))                                                    \
    X(addEncoded, "CertAddEncodedCertificateToStore", BOOL,                                                       \
      (HCERTSTORE, DWORD, const BYTE*, DWORD, DWORD, PCCERT_CONTEXT*))                                            \
    X(importPfx, "PFXImportCertStore", HCERTSTORE, (CRYPT_DATA_BLOB*, LPCWSTR, DWORD))                            \
    X(findCertificate, "CertFindCertificateInStore", PCCERT_CONTEXT,                                              \
      (HCERTSTORE, DWORD, DWORD, DWORD, const void*, PCCERT_CONTEXT))                                             \
    X(freeCertificate, "CertFreeCertificateContext", BOOL, (PCCERT_CONTEXT))                                      \
    X(getChain, "CertGetCertificateChain", BOOL,                                                                  \
      (HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD, LPVOID,                 \
       PCCERT_CHAIN_CONTEXT*))                                                                                    \
    X(freeChain, "CertFreeCertificateChain", void, (PCCERT_CHAIN_CONTEXT))                                        \
    X(verifyPolicy, "CertVerifyCertificateChainPolicy", BOOL,                                                     \
      (LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS))                         \
    X(createEngine, "CertCreateCertificateChainEngine", BOOL, (PCERT_CHAIN_ENGINE_CONFIG, HCERTCHAINENGINE*))     \
    X(freeEngine, "CertFreeCertificateChainEngine", void, (HCERTCHAINENGINE))                                     \
    X(findExtension, "CertFindExtension", PCERT_EXTENSION, (LPCSTR, DWORD, CERT_EXTENSION*))                      \
    X(decode, "CryptDecodeObjectEx", BOOL, (DWORD, LPCSTR, const BYTE*, DWORD, DWORD, PCRYPT_DECODE_PARA, void*, DWORD*))
// clang-format on

struct Crypt {
#define VARNO_MEMBER(member, symbol, result, parameters) result(WINAPI* member) parameters;
    VARNO_CRYPT_FUNCTIONS(VARNO_MEMBER)
#undef VARNO_MEMBER
};

struct Api {
    // This table belongs to secur32.dll, which hands out a pointer to it, so nothing here frees
    // it.
    PSecurityFunctionTableW sspi;
    Crypt crypt;
};

const Api* Load() noexcept {
    static Api api;
    HMODULE secur32 = ::LoadLibraryW(L"secur32.dll");
    HMODULE crypt32 = ::LoadLibraryW(L"crypt32.dll");
    PSecurityFunctionTableW(WINAPI * initialize)() = nullptr;
    if (secur32 == nullptr || crypt32 == nullptr || !Resolve(secur32, "InitSecurityInterfaceW", &initialize)) {
        return nullptr;
    }
#define VARNO_RESOLVE(member, symbol, result, parameters) \
    if (!Resolve(crypt32, symbol, &api.crypt.member)) return nullptr;
    VARNO_CRYPT_FUNCTIONS(VARNO_RESOLVE)
#undef VARNO_RESOLVE
    api.sspi = initialize();
    return api.sspi != nullptr ? &api : nullptr;
}

// Loaded once and kept for the life of the process: a session may be in use
// on another thread when the library unloads.
const Api* Libraries() noexcept {
    static const Api* const loaded = Load();
    return loaded;
}

// What crypt32 and the heap hand back, freed on every way out. The
// libraries are loaded whenever there is one.
void FreeCertificate(PCCERT_CONTEXT certificate) noexcept { Libraries()->crypt.freeCertificate(certificate); }
void FreeChain(PCCERT_CHAIN_CONTEXT chain) noexcept { Libraries()->crypt.freeChain(chain); }
template <typename Memory>
void FreeLocal(Memory* memory) noexcept {
    ::LocalFree(memory);
}
void CloseStream(std::FILE* stream) noexcept { std::fclose(stream); }
using Certificate = platform::UniqueHandle<PCCERT_CONTEXT, FreeCertificate>;
using Chain = platform::UniqueHandle<PCCERT_CHAIN_CONTEXT, FreeChain>;
template <typename Memory>
using LocalMemory = platform::UniqueHandle<Memory*, FreeLocal<Memory>>;
using Stream = platform::UniqueHandle<std::FILE*, CloseStream>;

// Widens byte by byte and does not decode UTF-8. The step through unsigned char keeps a byte such
// as 0xE9 at 0x00E9 instead of extending its sign.
std::wstring Wide(const char* text) {
    std::wstring wide;
    for (const char* c = text; *c != 0; ++c) wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return wide;
}

bool ReadFile(const std::string& file, std::vector<BYTE>* bytes) {
    const Stream stream(OpenSettingFile(file));
    if (!stream) return false;
    BYTE buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0) {
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    return true;
}

}  // namespace

// --- The settings
TlsSettings TlsSettingsOfEnvironment() {
    return {Setting("VARNO_CLUSTER_CA"), Setting("VARNO_CLUSTER_CERT"), Setting("VARNO_CLUSTER_KEY")};
}

// --- The context
class TlsContext {
public:
    explicit TlsContext(const Api& libraries) : api(libraries) { SecInvalidateHandle(&credentials); }
    ~TlsContext() {
        if (SecIsValidHandle(&credentials)) api.sspi->FreeCredentialsHandle(&credentials);
        if (clientCertificate != nullptr) api.crypt.freeCertificate(clientCertificate);
        if (clientStore != nullptr) api.crypt.closeStore(clientStore, 0);
        if (engine != nullptr) api.crypt.freeEngine(engine);
        if (authorities != nullptr) api.crypt.closeStore(authorities, 0);
    }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    const Api& api;
    HCERTSTORE authorities = nullptr;  // of VARNO_CLUSTER_CA; null for the system's
    // Trusts the roots of authorities alone; null on a system without
    // exclusive roots (before Windows 7), where the chain's root is looked
    // up in authorities instead, as it always is too.
    HCERTCHAINENGINE engine = nullptr;
    HCERTSTORE clientStore = nullptr;
    PCCERT_CONTEXT clientCertificate = nullptr;
    CredHandle credentials;
};

namespace {

// Every certificate of a PEM file, into a memory store of its own.
bool LoadAuthorities(TlsContext& context, const std::string& file, std::string* reason) {
    const Crypt& crypt = context.api.crypt;
    std::vector<BYTE> pem;
    if (!ReadFile(file, &pem)) {
        *reason = "cannot read the CA certificates " + file;
        return false;
    }
    context.authorities = crypt.openStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (context.authorities == nullptr) {
        *reason = "cannot make a certificate store";
        return false;
    }
    int added = 0;
    for (const std::vector<unsigned char>& der :
         PemCertificates(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()))) {
        if (crypt.addEncoded(context.authorities, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                             CERT_STORE_ADD_ALWAYS, nullptr)) {
            ++added;
        }
    }
    if (added == 0) {
        *reason = "no certificate in the CA file " + file;
        return false;
    }
    // An engine whose only trust anchors are the file's, and that fetches
    // nothing from the network (no missing issuer, no root from Windows
    // Update): a chain check then costs no more than its own work. Windows 8
    // takes a CA that is not self-signed as an anchor too; Windows 7 knows
    // the structure without that last member.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA;
    config.hExclusiveRoot = context.authorities;
    config.dwExclusiveFlags = CERT_CHAIN_EXCLUSIVE_ENABLE_CA_FLAG;
    if (!crypt.createEngine(&config, &context.engine)) {
        context.engine = nullptr;
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
        if (!crypt.createEngine(&config, &context.engine)) context.engine = nullptr;
    }
    return true;
}

// The PKCS#12 file's certificate that has a private key.
bool LoadClientCertificate(TlsContext& context, const std::string& file, std::string* reason) {
    const Crypt& crypt = context.api.crypt;
    std::vector<BYTE> bytes;
    if (!ReadFile(file, &bytes)) {
        *reason = "cannot read the client certificate " + file;
        return false;
    }
    // The blob points into bytes and copies nothing, so bytes has to live through the import.
    CRYPT_DATA_BLOB blob{DWORD(bytes.size()), bytes.data()};
    context.clientStore = crypt.importPfx(&blob, L"", 0);
    if (context.clientStore == nullptr) {
        *reason = "cannot read the client certificate and key from " + file +
                  " (VARNO.dll reads a PKCS#12 file without a password: .p12 or .pfx)";
        return false;
    }
    // The certificate found is a reference of its own, which the destructor frees before it closes
    // the store.
    context.clientCertificate = crypt.findCertificate(context.clientStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_ANY, nullptr, nullptr);
    if (context.clientCertificate == nullptr) {
        *reason = "no certificate in " + file;
        return false;
    }
    return true;
}

SECURITY_STATUS Acquire(TlsContext& context, void* settings) {
    TimeStamp expiry;
    return context.api.sspi->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W),
                                                       SECPKG_CRED_OUTBOUND, nullptr, settings, nullptr, nullptr,
                                                       &context.credentials, &expiry);
}

// The member's certificate is checked here, against our own store, not by
// Schannel against the system's; no certificate is sent unless given.
constexpr DWORD kCredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

bool AcquireCredentials(TlsContext& context, std::string* reason) {
    // SCH_CREDENTIALS (Windows 10 1809 and later) is the form that can
    // offer TLS 1.3: what it does not disable, the system offers; TLS 1.2
    // and 1.3 are left.
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = kCredentialFlags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    // The deprecated SCHANNEL_CRED, which older systems know (and which can
    // ask for 1.2 alone on Windows: its 1.3 bit is refused or ignored).
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    legacy.dwFlags = kCredentialFlags;
    if (context.clientCertificate != nullptr) {
        modern.cCreds = legacy.cCreds = 1;
        modern.paCred = legacy.paCred = &context.clientCertificate;
    }
    SECURITY_STATUS status = Acquire(context, &modern);
    if (status != SEC_E_OK) status = Acquire(context, &legacy);
    if (status != SEC_E_OK) {
        legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        status = Acquire(context, &legacy);
    }
    if (status != SEC_E_OK) {
        SecInvalidateHandle(&context.credentials);
        *reason = "cannot set up TLS (" + hex::Code(static_cast<unsigned long>(status)) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Loads the libraries, the CA store, the client certificate and the credentials, in that order,
// because each step uses what came before. On failure the half-made context is dropped and its
// destructor frees what was loaded. The private key comes out of the PKCS#12 file, so keyFile
// plays no part here.
std::shared_ptr<TlsContext> MakeTlsContext(const TlsSettings& settings, std::string* reason) {
    const Api* api = Libraries();
    if (api == nullptr) {
        *reason = "https:// members need secur32.dll and crypt32.dll, which cannot be loaded";
        return nullptr;
    }
    auto context = std::make_shared<TlsContext>(*api);
    // An empty path leaves the store null, which VerifyMember takes as leave to rely on the
    // system's roots alone.
    if (!settings.authorityFile.empty() && !LoadAuthorities(*context, settings.authorityFile, reason)) return nullptr;
    if (!settings.certificateFile.empty() && !LoadClientCertificate(*context, settings.certificateFile, reason)) {
        return nullptr;
    }
    if (!AcquireCredentials(*context, reason)) return nullptr;
    return context;
}

namespace {

// --- Verification of the member's certificate
bool InStore(const Crypt& crypt, HCERTSTORE store, PCCERT_CONTEXT certificate) {
    const Certificate found(crypt.findCertificate(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                  certificate, nullptr));
    return found.valid();
}

// Wine's SSL policy ignores IP address names: they are compared here, from
// the certificate's alternative names.
bool NamesAddress(const Crypt& crypt, PCCERT_CONTEXT certificate, const char* host) {
    AddressBytes wanted;
    if (!ParseAddress(host, &wanted)) return false;
    const DWORD size = DWORD(wanted.size);
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* names = crypt.findExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (names == nullptr) return false;
    LocalMemory<CERT_ALT_NAME_INFO> decoded;
    DWORD decodedSize = 0;
    if (!crypt.decode(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData, names->Value.cbData,
                      CRYPT_DECODE_ALLOC_FLAG, nullptr, decoded.out(), &decodedSize)) {
        return false;
    }
    bool named = false;
    for (DWORD i = 0; i < decoded.get()->cAltEntry && !named; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = decoded.get()->rgAltEntry[i];
        named = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == size &&
                std::memcmp(entry.IPAddress.pbData, wanted.bytes, size) == 0;
    }
    return named;
}

// The SSL policy's flags (WinINet's header has them): a root it does not
// know, and a name it does not compare.
constexpr DWORD kIgnoreUnknownAuthority = 0x00000100;
constexpr DWORD kIgnoreName = 0x00001000;

// The SSL policy for a server: its usage, validity and, for a host name,
// the name. An IP address it is not asked to compare (Wine's ignores
// them): that is done from the certificate's alternative names.
std::string CheckPolicy(const TlsContext& context, PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT certificate,
                        const char* host) {
    const Crypt& crypt = context.api.crypt;
    const bool address = IsAddress(host);
    std::wstring name = Wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    // A chain that ends at a root of our own store was accepted already.
    extra.fdwChecks = (context.authorities != nullptr ? kIgnoreUnknownAuthority : 0) | (address ? kIgnoreName : 0);
    extra.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &extra;
    policy.dwFlags = context.authorities != nullptr ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!crypt.verifyPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        return std::string("certificate of ") + host + " not trusted (no policy)";
    }
    if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
        return std::string("certificate of ") + host + " does not name " + host;
    }
    if (status.dwError != 0) {
        return std::string("certificate of ") + host + " not trusted (policy status " + hex::Code(status.dwError) + ")";
    }
    if (address && !NamesAddress(crypt, certificate, host)) {
        return std::string("certificate of ") + host + " does not name " + host;
    }
    return {};
}

// Whether the member's certificate says it may serve: with no extended key
// usage it may do anything; otherwise server authentication (or any
// purpose) must be among them. Checked here as well as by the chain, whose
// check Wine leaves out.
bool ForServers(const Crypt& crypt, PCCERT_CONTEXT certificate) {
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* usages = crypt.findExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    if (usages == nullptr) return true;
    LocalMemory<CERT_ENHKEY_USAGE> decoded;
    DWORD decodedSize = 0;
    if (!crypt.decode(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, usages->Value.pbData, usages->Value.cbData,
                      CRYPT_DECODE_ALLOC_FLAG, nullptr, decoded.out(), &decodedSize)) {
        return false;
    }
    bool allowed = false;
    for (DWORD i = 0; i < decoded.get()->cUsageIdentifier && !allowed; ++i) {
        const char* usage = decoded.get()->rgpszUsageIdentifier[i];
        allowed = std::strcmp(usage, szOID_PKIX_KP_SERVER_AUTH) == 0 || std::strcmp(usage, "2.5.29.37.0") == 0;
    }
    return allowed;
}

// With VARNO_CLUSTER_CA the chain must end at one of its certificates, and
// at nothing else however much the user's or the machine's stores trust it;
// without, at a root the system trusts. The chain is built for server
// authentication and from what is at hand: the network is asked for nothing
// with a CA file, and for no longer than the deadline leaves without one.
std::string VerifyMember(const TlsContext& context, PCCERT_CONTEXT certificate, const char* host, Deadline deadline) {
    const Crypt& crypt = context.api.crypt;
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    parameters.dwUrlRetrievalTimeout = left <= 1 ? 1 : static_cast<DWORD>(left > 60000 ? 60000 : left);
    DWORD flags = CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    if (context.authorities != nullptr) flags |= CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA;
    const HCERTCHAINENGINE engine = context.authorities != nullptr ? context.engine : nullptr;
    Chain owned;
    if (!crypt.getChain(engine, certificate, nullptr, context.authorities, &parameters, flags, nullptr, owned.out())) {
        return std::string("certificate of ") + host + " not trusted (no chain)";
    }
    const PCCERT_CHAIN_CONTEXT chain = owned.get();
    std::string failure;
    const DWORD errors = chain->TrustStatus.dwErrorStatus;
    bool trusted = false;
    if (context.authorities == nullptr) {
        trusted = errors == CERT_TRUST_NO_ERROR;
    } else if ((errors == CERT_TRUST_NO_ERROR || errors == CERT_TRUST_IS_UNTRUSTED_ROOT) && chain->cChain > 0 &&
               chain->rgpChain[0]->cElement > 0) {
        // Windows says "untrusted root" for one of ours it does not know
        // itself where there is no exclusive engine; that alone is accepted.
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        trusted = InStore(crypt, context.authorities, simple->rgpElement[simple->cElement - 1]->pCertContext);
    }
    if ((errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0 || !ForServers(crypt, certificate)) {
        failure = std::string("certificate of ") + host + " not trusted (not for server authentication)";
    } else if (!trusted) {
        failure = std::string("certificate of ") + host + " not trusted (chain status " + hex::Code(errors) + ")";
    } else {
        failure = CheckPolicy(context, chain, certificate, host);
    }
    return failure;
}

}  // namespace

// --- The session
struct TlsSession {
    // A reference only: the context has to outlive each session made from it.
    const TlsContext& context;
    // Copied before StartTls sets the tls pointer of the caller's socket, so this copy serves for
    // the descriptor alone.
    Socket socket;
    std::string host;
    CtxtHandle handle;
    // Filled in by Established after verification; TlsSend lays out its records by it.
    SecPkgContext_StreamSizes sizes{};
    std::vector<char> encrypted;  // received, not yet decrypted
    std::vector<char> plain;      // decrypted, not yet handed out
    // The bytes of plain before this offset have been handed out already.
    std::size_t plainAt = 0;
    std::string failure;
};

namespace {

// With the allocate flag Schannel makes the output tokens itself, and SendToken has to free them.
// The manual validation flag leaves the judgement of the certificate to Established.
constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr std::size_t kMaxRecord = 1 << 17;

// Appends one read of encrypted bytes to what the session holds, for the handshake and for
// TlsReceive alike. The limit is tested before the read, so the buffer can reach 131072 + 16384 =
// 147456 bytes before the next call fails.
IoResult ReceiveMore(TlsSession& session, Deadline deadline) {
    // A peer that sends more than a record without completing one is no
    // TLS member.
    if (session.encrypted.size() > kMaxRecord) return IoResult::Failed;
    char buffer[16384];
    std::size_t got = 0;
    const IoResult result = PlainReceive(session.socket, buffer, sizeof buffer, &got, deadline);
    if (result == IoResult::Done) session.encrypted.insert(session.encrypted.end(), buffer, buffer + got);
    return result;
}

// Sends the token if it has any bytes and frees it whatever the outcome, so callers must not touch
// it afterwards. No token counts as Done.
IoResult SendToken(TlsSession& session, SecBuffer& token, Deadline deadline) {
    IoResult result = IoResult::Done;
    if (token.cbBuffer > 0 && token.pvBuffer != nullptr) {
        result = PlainSend(session.socket, static_cast<const char*>(token.pvBuffer), token.cbBuffer, deadline);
    }
    if (token.pvBuffer != nullptr) session.context.api.sspi->FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return result;
}

// Keeps what follows the record Schannel consumed.
void KeepExtra(TlsSession& session, const SecBuffer& extra) {
    // The extra buffer's size counts the bytes at the end that were not consumed. With 700 bytes
    // held and 200 extra, the first 500 are erased; without an extra buffer all were consumed.
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0) {
        session.encrypted.erase(session.encrypted.begin(), session.encrypted.end() - extra.cbBuffer);
    } else {
        session.encrypted.clear();
    }
}

std::string Refusal(const TlsSession& session, SECURITY_STATUS status) {
    const bool presented = session.context.clientCertificate != nullptr;
    if (!presented)
        return session.host + " requires a client certificate (VARNO_CLUSTER_CERT), or refused TLS (" +
               hex::Code(static_cast<unsigned long>(status)) + ")";
    return session.host + " refused the client certificate, or TLS (" + hex::Code(static_cast<unsigned long>(status)) +
           ")";
}

// The handshake's exchange of tokens until Schannel says it is done.
bool Handshake(TlsSession& session, Deadline deadline, std::string* reason) {
    const PSecurityFunctionTableW sspi = session.context.api.sspi;
    std::wstring target = Wide(session.host.c_str());
    bool first = true;
    bool gotAnswer = false;
    for (;;) {
        SecBuffer input[2] = {{DWORD(session.encrypted.size()), SECBUFFER_TOKEN, session.encrypted.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inputs{SECBUFFER_VERSION, 2, input};
        SecBuffer output[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outputs{SECBUFFER_VERSION, 1, output};
        DWORD granted = 0;
        TimeStamp expiry;
        const SECURITY_STATUS status = sspi->InitializeSecurityContextW(
            const_cast<CredHandle*>(&session.context.credentials), first ? nullptr : &session.handle,
            first ? target.data() : nullptr, kRequest, 0, 0, first ? nullptr : &inputs, 0, &session.handle, &outputs,
            &granted, &expiry);
        first = false;
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            const IoResult more = ReceiveMore(session, deadline);
            if (more != IoResult::Done) {
                *reason = more == IoResult::TimedOut ? "TLS handshake with " + session.host + " timed out"
                                                     : session.host + " closed the connection during the TLS handshake";
                return false;
            }
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) {
            if (output[0].pvBuffer != nullptr) SendToken(session, output[0], deadline);
            *reason = gotAnswer ? Refusal(session, status)
                                : "TLS with " + session.host + " failed (" +
                                      hex::Code(static_cast<unsigned long>(status)) + ")";
            return false;
        }
        if (SendToken(session, output[0], deadline) != IoResult::Done) {
            *reason = session.host + " closed the connection during the TLS handshake";
            return false;
        }
        KeepExtra(session, input[1]);
        if (status == SEC_E_OK) return true;
        // Asked for a certificate we do not have: go on without one, and
        // let the member say whether it minds.
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;
        if (session.encrypted.empty()) {
            const IoResult more = ReceiveMore(session, deadline);
            if (more != IoResult::Done) {
                *reason = more == IoResult::TimedOut ? "TLS handshake with " + session.host + " timed out"
                          : gotAnswer                ? Refusal(session, SEC_E_OK)
                                                     : session.host + " closed the connection during the TLS handshake";
                return false;
            }
            gotAnswer = true;
        }
    }
}

bool Established(TlsSession& session, Deadline deadline, std::string* reason) {
    const PSecurityFunctionTableW sspi = session.context.api.sspi;
    if (!Handshake(session, deadline, reason)) return false;
    Certificate member;
    if (sspi->QueryContextAttributesW(&session.handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, member.out()) != SEC_E_OK ||
        !member) {
        *reason = session.host + " showed no certificate";
        return false;
    }
    *reason = VerifyMember(session.context, member.get(), session.host.c_str(), deadline);
    member.reset();
    if (!reason->empty()) return false;
    if (sspi->QueryContextAttributesW(&session.handle, SECPKG_ATTR_STREAM_SIZES, &session.sizes) != SEC_E_OK) {
        *reason = "cannot use the TLS session with " + session.host;
        return false;
    }
    return true;
}

// What followed the post-handshake message (session->encrypted) goes to
// InitializeSecurityContext as its token until it is done; what it answers
// is sent, and what it leaves is the next records.
bool Renegotiate(TlsSession& session, Deadline deadline) {
    const PSecurityFunctionTableW sspi = session.context.api.sspi;
    for (;;) {
        SecBuffer input[2] = {{DWORD(session.encrypted.size()), SECBUFFER_TOKEN, session.encrypted.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inputs{SECBUFFER_VERSION, 2, input};
        SecBuffer output[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outputs{SECBUFFER_VERSION, 1, output};
        DWORD granted = 0;
        TimeStamp expiry;
        const SECURITY_STATUS status =
            sspi->InitializeSecurityContextW(const_cast<CredHandle*>(&session.context.credentials), &session.handle,
                                             nullptr, kRequest, 0, 0, &inputs, 0, nullptr, &outputs, &granted, &expiry);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (ReceiveMore(session, deadline) != IoResult::Done) return false;
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            if (output[0].pvBuffer != nullptr) sspi->FreeContextBuffer(output[0].pvBuffer);
            session.failure = "TLS with " + session.host + " failed after the handshake (" +
                              hex::Code(static_cast<unsigned long>(status)) + ")";
            return false;
        }
        if (SendToken(session, output[0], deadline) != IoResult::Done) return false;
        KeepExtra(session, input[1]);
        if (status == SEC_E_OK) return true;
        if (session.encrypted.empty() && ReceiveMore(session, deadline) != IoResult::Done) return false;
    }
}

}  // namespace

bool StartTls(Socket* socket, TlsContext& context, const char* host, Deadline deadline, std::string* reason) noexcept {
    std::unique_ptr<TlsSession> session(new TlsSession{context, *socket, host, {}, {}, {}, {}, 0, {}});
    SecInvalidateHandle(&session->handle);
    if (!Established(*session, deadline, reason)) {
        if (SecIsValidHandle(&session->handle)) context.api.sspi->DeleteSecurityContext(&session->handle);
        return false;
    }
    socket->tls = session.release();
    return true;
}

IoResult TlsSend(TlsSession* session, const char* data, std::size_t size, Deadline deadline) noexcept {
    const SecPkgContext_StreamSizes& sizes = session->sizes;
    // One buffer holds header, message and trailer and serves each round. Encryption works in
    // place, so the data is copied in and the caller's bytes stay as they were.
    std::vector<char> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
    while (size > 0) {
        // A record holds at most cbMaximumMessage bytes: if that is 16384, 40000 bytes go as
        // 16384, 16384 and 7232.
        const DWORD chunk = size > sizes.cbMaximumMessage ? sizes.cbMaximumMessage : DWORD(size);
        std::memcpy(record.data() + sizes.cbHeader, data, chunk);
        // The trailer is placed right behind this chunk, not behind the largest possible one, so
        // that a short record is still one unbroken run of bytes.
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {chunk, SECBUFFER_DATA, record.data() + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + chunk},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        if (session->context.api.sspi->EncryptMessage(&session->handle, 0, &message, 0) != SEC_E_OK) {
            session->failure = "cannot encrypt for " + session->host;
            return IoResult::Failed;
        }
        // The sizes are read back from the buffers, because the trailer written may be shorter
        // than the room kept for it.
        const IoResult sent = PlainSend(session->socket, record.data(),
                                        buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer, deadline);
        // Part of a record may have gone out, and a new one cannot follow it, so the connection is
        // of no further use for sending.
        if (sent != IoResult::Done) return sent;
        data += chunk;
        size -= chunk;
    }
    return IoResult::Done;
}

IoResult TlsReceive(TlsSession* session, char* buffer, std::size_t capacity, std::size_t* received,
                    Deadline deadline) noexcept {
    for (;;) {
        if (session->plainAt < session->plain.size()) {
            const std::size_t take = std::min(capacity, session->plain.size() - session->plainAt);
            std::memcpy(buffer, session->plain.data() + session->plainAt, take);
            session->plainAt += take;
            *received = take;
            return IoResult::Done;
        }
        session->plain.clear();
        session->plainAt = 0;
        if (!session->encrypted.empty()) {
            SecBuffer buffers[4] = {{DWORD(session->encrypted.size()), SECBUFFER_DATA, session->encrypted.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status =
                session->context.api.sspi->DecryptMessage(&session->handle, &message, 0, nullptr);
            if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
                const SecBuffer* data = nullptr;
                const SecBuffer* extra = nullptr;
                for (const SecBuffer& part : buffers) {
                    if (part.BufferType == SECBUFFER_DATA) data = &part;
                    if (part.BufferType == SECBUFFER_EXTRA) extra = &part;
                }
                if (data != nullptr && data->cbBuffer > 0) {
                    const char* bytes = static_cast<const char*>(data->pvBuffer);
                    session->plain.assign(bytes, bytes + data->cbBuffer);
                }
                std::vector<char> rest;
                if (extra != nullptr && extra->cbBuffer > 0) {
                    rest.assign(session->encrypted.end() - extra->cbBuffer, session->encrypted.end());
                }
                session->encrypted.swap(rest);
                // The member's close_notify: Windows says the context
                // expired, Wine hands back an empty record.
                if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && session->plain.empty())) {
                    return IoResult::Closed;
                }
                // A TLS 1.3 member's post-handshake messages (a session
                // ticket, a key update) come as SEC_I_RENEGOTIATE, to be
                // passed back to InitializeSecurityContext as Microsoft
                // documents, before the next record can be decrypted.
                if (status == SEC_I_RENEGOTIATE && !Renegotiate(*session, deadline)) return IoResult::Failed;
                continue;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                session->failure = "cannot decrypt what " + session->host + " sent (" +
                                   hex::Code(static_cast<unsigned long>(status)) + ")";
                return IoResult::Failed;
            }
        }
        const IoResult more = ReceiveMore(*session, deadline);
        if (more != IoResult::Done) return more;
    }
}

void EndTls(TlsSession* session) noexcept {
    if (session == nullptr) return;
    const PSecurityFunctionTableW sspi = session->context.api.sspi;
    // close_notify, sent without waiting: the member closes its side either way.
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc tokens{SECBUFFER_VERSION, 1, &token};
    // This only tells Schannel to shut the session down; the call that follows makes the bytes of
    // close_notify.
    if (sspi->ApplyControlToken(&session->handle, &tokens) == SEC_E_OK) {
        SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outputs{SECBUFFER_VERSION, 1, &output};
        DWORD granted = 0;
        TimeStamp expiry;
        sspi->InitializeSecurityContextW(const_cast<CredHandle*>(&session->context.credentials), &session->handle,
                                         nullptr, kRequest, 0, 0, nullptr, 0, &session->handle, &outputs, &granted,
                                         &expiry);
        // A deadline of now lets PlainSend try at once and give up if the socket would block. The
        // result is ignored, as the connection is ending anyway.
        SendToken(*session, output, Clock::now());
    }
    // Comes after the last use of the handle. The descriptor stays open, and Close shuts it next.
    sspi->DeleteSecurityContext(&session->handle);
    delete session;
}

// The text is set when encrypting or decrypting fails; timeouts and broken connections leave it
// empty. It lives in the session, so it has to be asked for before Close.
std::string TlsFailure(const TlsSession* session) { return session == nullptr ? std::string() : session->failure; }

}  // namespace varno::cluster
