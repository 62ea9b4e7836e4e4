/*
 * Hashes data incrementally through one OpenSSL context per object. The constructor initializes
 * it, updates add bytes, and finishing extracts the digest and initializes the same context again,
 * so one object can hash several messages in turn. The algorithm descriptors come from a table
 * that all objects share, built on first use.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "platform/strformat.h"

namespace qrw {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

const EVP_MD* LegacyMethod(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: return EVP_md5();
    case DigestAlgorithm::kSha1: return EVP_sha1();
    case DigestAlgorithm::kSha224: return EVP_sha224();
    case DigestAlgorithm::kSha256: return EVP_sha256();
    case DigestAlgorithm::kSha384: return EVP_sha384();
    case DigestAlgorithm::kSha512: return EVP_sha512();
  }
  return EVP_md5();
}

// The algorithm fetched once: every initialization with a constant such as
// EVP_md5() fetches it again under a lock all threads share, which shows on
// thousands of small files hashed at once.
const EVP_MD* Method(DigestAlgorithm algorithm) {
  static const auto* fetched = [] {
    auto* table = new std::array<const EVP_MD*, 6>{};
    // The index is the enumerator's value, kMd5 at 0 up to kSha512 at 5, so a new algorithm needs
    // a larger table and bound.
    for (int i = 0; i < 6; ++i) {
      auto a = static_cast<DigestAlgorithm>(i);
      // If the fetch yields nothing, the constant method fills the slot instead.
      const EVP_MD* md = EVP_MD_fetch(nullptr, EVP_MD_get0_name(LegacyMethod(a)), nullptr);
      (*table)[static_cast<size_t>(i)] = md != nullptr ? md : LegacyMethod(a);
    }
    return table;
  }();
  return (*fetched)[static_cast<size_t>(algorithm)];
}

}  // namespace

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm), state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, Method(algorithm_), nullptr) != 1) {
    std::abort();  // out of memory or a broken crypto library
  }
}

Digest::~Digest() { EVP_MD_CTX_free(state_->ctx); }

void Digest::Update(const void* data, size_t size) {
  if (size > 0) {
    EVP_DigestUpdate(state_->ctx, data, size);
  }
}

std::vector<uint8_t> Digest::Finish() {
  // Sized for the longest digest, then cut to the length OpenSSL reports, for example 32 bytes for
  // SHA-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  out.resize(len);
  // A finalized context takes no more data until it is initialized again.
  EVP_DigestInit_ex(state_->ctx, Method(algorithm_), nullptr);
  return out;
}

std::string Digest::FinishHex() { return HexEncode(Finish()); }

std::string Md5Hex(std::string_view data) {
  Digest d(DigestAlgorithm::kMd5);
  d.Update(data);
  return d.FinishHex();
}

std::string Sha256Hex(std::string_view data) {
  Digest d(DigestAlgorithm::kSha256);
  d.Update(data);
  return d.FinishHex();
}

}  // namespace qrw
