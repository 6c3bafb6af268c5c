/*
 * Enciphers and deciphers whole buffers with a cipher picked by number. encryptData and
 * decryptData both go through processData, which takes the cipher from a process-wide table, has
 * loadKey read the key settings when first needed, then runs the data through OpenSSL in pieces.
 * Each object keeps its own copy of the key and reads the settings at most once.
 */
#include "ADMSecureData.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ADMFoundationExtensions.h"
#include "ADMPlugInManager.h"
#include "zkplistio.h"

const std::string kDMModelDatabaseKeyFile = "ModelDatabaseKey.plist";

namespace {
struct Ciphers {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  EVP_CIPHER* des = nullptr;
  EVP_CIPHER* null = nullptr;
};

// RC4 lives in the legacy provider: it is loaded into Core's own library
// context, so the host process's providers stay as they are.
const Ciphers& ciphers() {
  // Built on the first request and kept for the life of the process. Loading a provider by hand
  // turns off OpenSSL's automatic loading of the default one in that context, so "default" has to
  // be loaded beside "legacy".
  static Ciphers c = [] {
    Ciphers r;
    r.ctx = OSSL_LIB_CTX_new();
    if (!r.ctx) return r;
    OSSL_PROVIDER_load(r.ctx, "legacy");
    OSSL_PROVIDER_load(r.ctx, "default");
    r.rc4 = EVP_CIPHER_fetch(r.ctx, "RC4", nullptr);
    r.des = EVP_CIPHER_fetch(r.ctx, "DES-EDE-ECB", nullptr);
    r.null = EVP_CIPHER_fetch(r.ctx, "NULL", nullptr);
    return r;
  }();
  return c;
}

const EVP_CIPHER* cipherFor(int32_t selector) {
  const Ciphers& c = ciphers();
  if (selector == 0 || selector == 1) return c.rc4;
  if (selector == 2) return c.des;
  return c.null;
}

// lstat looks at a link itself rather than its target, so a link fails the regular-file test. Mode
// 0644 passes; 0664 fails on the group write bit.
bool trustedSettingsFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

bool ADMSecureData::loadKey() {
  std::lock_guard<std::mutex> g(_m);
  // The first outcome stands, failure included: a settings file put in place later is noticed by a
  // new object, not by this one.
  if (_tried) return _haveKey;
  _tried = true;
  std::string path = DMCoreResourcesPath() + "/" + kDMModelDatabaseKeyFile;
  if (!trustedSettingsFile(path)) return false;
  Value s = zk::ns::plist::readFile(path, nullptr, zk::ns::plist::Limits{4096, 4});
  Value key = s.get("Key"), vec = s.get("Vector");
  if (!key.isData() || key.bytes().size() != 16 || !vec.isData() || vec.bytes().size() != 16) return false;
  std::copy(key.bytes().begin(), key.bytes().end(), _key);
  std::copy(vec.bytes().begin(), vec.bytes().end(), _vector);
  _haveKey = true;
  return true;
}

bool ADMSecureData::hasKey() { return loadKey(); }

bool ADMSecureData::writeKeySettings(const std::string& path, const Bytes& key, const Bytes& vector) {
  if (key.size() != 16 || vector.size() != 16) return false;
  Value d = Value::dict();
  d.set("Key", Value::data(key));
  d.set("Vector", Value::data(vector));
  return zk::ns::plist::writeFile(path, d);
}

std::optional<Bytes> ADMSecureData::processData(const Bytes& data, bool encrypt, int32_t selector) {
  const EVP_CIPHER* cipher = cipherFor(selector);
  if (!cipher) {
    DM_LOG("errors", "ModelInfo: cipher %d is not available", selector);
    return std::nullopt;
  }
  if (!loadKey()) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  Bytes out;
  out.reserve(5000);
  bool ok = EVP_CipherInit_ex2(ctx, cipher, _key, nullptr, encrypt ? 1 : 0, nullptr) == 1;
  // A changed key length needs the key set up again, so the key is given a second time; -1 keeps
  // the direction chosen above.
  if (ok && (selector == 0 || selector == 1)) ok = EVP_CIPHER_CTX_set_key_length(ctx, 16) == 1 &&
                                                   EVP_CipherInit_ex2(ctx, nullptr, _key, nullptr, -1, nullptr) == 1;
  const int block = ok ? EVP_CIPHER_CTX_get_block_size(ctx) : 1;
  uint8_t buf[1024 + EVP_MAX_BLOCK_LENGTH];
  for (size_t at = 0; ok && at < data.size(); at += 1024) {
    int piece = static_cast<int>(std::min<size_t>(1024, data.size() - at));
    int n = 0;
    if (EVP_CipherUpdate(ctx, buf, &n, data.data() + at, piece) != 1) ok = false;
    else out.insert(out.end(), buf, buf + n);
  }
  (void)block;
  if (ok) {
    // Triple DES pads to blocks of 8 bytes: 16 bytes encipher to 24, and deciphering those 24
    // checks and drops the padding here, giving 16 again.
    int n = 0;
    if (EVP_CipherFinal_ex(ctx, buf, &n) == 1) out.insert(out.end(), buf, buf + n);
    else ok = false;  // a bad last block fails the whole decipherment
  }
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(buf, sizeof buf);
  if (!ok || out.empty()) return std::nullopt;
  return out;
}

std::optional<Bytes> ADMSecureData::encryptData(const Bytes& d, int32_t c) { return processData(d, true, c); }
std::optional<Bytes> ADMSecureData::decryptData(const Bytes& d, int32_t c) { return processData(d, false, c); }
uint64_t ADMSecureData::MD5HashForData(const Bytes& d) { return MD5Hash(d); }
