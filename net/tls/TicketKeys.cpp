/*
 * Keeps the current and previous keys for TLS session tickets and sets up OpenSSL's cipher and MAC
 * with them. Create places the object in a mapping of its own, which the release functor unmaps.
 * OpenSSL calls Callback for each ticket it seals or opens; Callback works on copies taken through
 * Current and wipes them before it returns. Current also replaces an aged key, so rotation happens
 * on use, with no timer.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <cstring>
#include <new>

#include "net/TlsModule.h"
#include "net/tls/OpenSsl.h"

namespace pellark {

namespace {
constexpr std::size_t kKeysPage = 4096;
}  // namespace

TicketKeysHandle TicketKeys::Create() {
  static_assert(sizeof(TicketKeys) <= kKeysPage, "the ticket keys fit their page");
  void* page =
      ::mmap(nullptr, kKeysPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw ETlsError("No memory for TLS.");
  ::madvise(page, kKeysPage, MADV_DONTDUMP);
  ::mlock(page, kKeysPage);  // never swapped out, where RLIMIT_MEMLOCK allows it
  try {
    return TicketKeysHandle(::new (page) TicketKeys());
  } catch (...) {
    ::munmap(page, kKeysPage);
    throw;
  }
}

void TicketKeysRelease::operator()(TicketKeys* keys) const noexcept {
  // The object was built by placement new in a mapped page, so delete cannot free it. The
  // destructor goes first: it wipes the keys while the page is still mapped.
  keys->~TicketKeys();
  ::munmap(keys, kKeysPage);
}

TicketKeys::TicketKeys() {
  MutexLock lock(lock_);
  // Both keys start random, so until the first rotation previous_ is a key that sealed no ticket.
  if (!Fill(current_) || !Fill(previous_)) throw ETlsError("TLS: no random bytes for ticket keys.");
  made_ = Clock::now();
}

TicketKeys::~TicketKeys() {
  MutexLock lock(lock_);
  OPENSSL_cleanse(&current_, sizeof current_);
  OPENSSL_cleanse(&previous_, sizeof previous_);
}

bool TicketKeys::Fill(Key& key) noexcept {
  return RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key) == 1;
}

void TicketKeys::Current(Key& current, Key& previous) {
  MutexLock lock(lock_);
  if (Clock::now() - made_ >= kRotation) {
    Key fresh{};
    // The new key is drawn aside: if that fails, both keys and made_ stay as they were, and the
    // next call tries again.
    if (Fill(fresh)) {
      OPENSSL_cleanse(&previous_, sizeof previous_);
      previous_ = current_;
      current_ = fresh;
      OPENSSL_cleanse(&fresh, sizeof fresh);
      made_ = Clock::now();
    }
  }
  current = current_;
  previous = previous_;
}

int TicketKeys::Callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int encrypt) {
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  Key current{};
  Key previous{};
  keys->Current(current, previous);
  const Key* use = &current;
  int result = 1;
  if (encrypt == 1) {
    std::memcpy(name, current.name, sizeof current.name);
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) result = -1;
  } else if (std::memcmp(name, current.name, sizeof current.name) == 0) {
    result = 1;
  } else if (std::memcmp(name, previous.name, sizeof previous.name) == 0) {
    // After a rotation from key A to B, a ticket named A is opened here with A. After the next
    // one, to C, A is gone and its ticket gets 0.
    use = &previous;
    result = 2;  // good, and sealed again with the current key
  } else {
    result = 0;  // unknown: a full handshake
  }
  if (result > 0) {
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(use->mac),
                                          sizeof use->mac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    const int keyed = encrypt == 1
                          ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, use->cipher, iv)
                          : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, use->cipher, iv);
    if (keyed != 1 || EVP_MAC_CTX_set_params(mac, parameters) != 1) result = -1;
  }
  OPENSSL_cleanse(&current, sizeof current);
  OPENSSL_cleanse(&previous, sizeof previous);
  return result;
}

}  // namespace pellark
