// The cipher wrapper of the model database: RC4 (selectors 0 and 1),
// two-key triple DES in ECB mode (selector 2) and the null cipher (any other),
// through OpenSSL's EVP interface in a library context of Core's own, and the
// MD5 fold.
//
// The 16-byte key and vector are settings provisioned with the database: the
// property list "ModelDatabaseKey.plist" in Core's resources, with 16-byte
// data under "Key" and "Vector". The file must be a regular file (not a
// link) owned by root or the running user and writable by nobody else.
// Without usable settings nothing can be ciphered. Neither value is ever
// written to a log.
#pragma once
#include <cstdint>
#include <mutex>

#include "ADMCoreBase.h"

DM_EXPORT extern const std::string kDMModelDatabaseKeyFile;  // "ModelDatabaseKey.plist"

class DM_EXPORT ADMSecureData : public Object {
 public:
  std::optional<Bytes> encryptData(const Bytes& data, int32_t cipher);
  std::optional<Bytes> decryptData(const Bytes& data, int32_t cipher);
  uint64_t MD5HashForData(const Bytes& data);
  // None when setting up, a piece or the final block fails, or the result is
  // empty. A triple-DES decipher whose last block is not whole or badly
  // padded fails as a whole.
  std::optional<Bytes> processData(const Bytes& data, bool encrypt, int32_t cipher);
  // Whether key settings are in place.
  bool hasKey();
  std::string className() const override { return "ADMSecureData"; }

  // Writes a settings file (used when a database is provisioned, and by tests).
  static bool writeKeySettings(const std::string& path, const Bytes& key, const Bytes& vector);

 private:
  bool loadKey();
  std::mutex _m;
  bool _tried = false;
  bool _haveKey = false;
  uint8_t _key[16] = {};
  uint8_t _vector[16] = {};
};
