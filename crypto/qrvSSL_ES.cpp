#include "qrvSSL_ES.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <algorithm>

#include "qrvBase64.h"
#include "qrvSSL_Helpers.h"
#include "qrvSSL_Internal.h"

namespace qrv {

using ssl_detail::BufferOf;
using ssl_detail::TErrorMark;

namespace {

struct TCurve {
  const char* FGroupName;
  size_t FFieldBytes;
};

// COSE crv 1, 2, 3; anything else has no curve (and so no key).
const TCurve* CurveOfCOSE(std::int64_t crv) {
  static const TCurve kCurves[] = {
      {"prime256v1", 32},  // NID 415
      {"secp384r1", 48},   // NID 715
      {"secp521r1", 66},   // NID 716
  };
  if (crv < 1 || crv > 3) return nullptr;
  return &kCurves[crv - 1];
}

// A coordinate as a fixed-width field element: leading zero bytes are not
// significant (the value is a number), but a number wider than the field is
// no coordinate.
bool ToFieldElement(const TBytes& bytes, size_t fieldBytes, TBytes& out) {
  auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  const size_t significant = static_cast<size_t>(bytes.end() - first);
  if (significant > fieldBytes) return false;
  out.assign(fieldBytes - significant, 0);
  out.insert(out.end(), first, bytes.end());
  return true;
}

bool IsECKey(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

}  // namespace

TEVPPKeyPtr ECPublicKeyFromCOSE(const std::string& coseKeyJSON) {
  EnsureSSLLibraryLoaded();
  TqrvJSON json(coseKeyJSON);
  const std::optional<std::int64_t> crv = ssl_detail::COSEMemberInteger(json, "-1");
  const std::optional<TBytes> x = ssl_detail::COSEMemberBytes(json, "-2");
  const std::optional<TBytes> y = ssl_detail::COSEMemberBytes(json, "-3");
  const TCurve* curve = crv ? CurveOfCOSE(*crv) : nullptr;
  if (!curve || !x || !y || x->empty() || y->empty()) return nullptr;

  // Uncompressed point: 04 || x || y, each padded to the field size.
  TBytes point{0x04}, fx, fy;
  if (!ToFieldElement(*x, curve->FFieldBytes, fx) || !ToFieldElement(*y, curve->FFieldBytes, fy))
    return nullptr;
  point.insert(point.end(), fx.begin(), fx.end());
  point.insert(point.end(), fy.begin(), fy.end());

  TErrorMark mark;
  TOSSLParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                       curve->FGroupName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return nullptr;
  TOSSLParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  TEVPPKeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  TEVPPKeyPtr key(raw);
  // Coordinates in range, point on the curve, not the point at infinity. The
  // three curves have cofactor 1, so every such point is of the group's
  // order and the full check's scalar multiplication (as costly as the
  // verification itself) would prove nothing more.
  TEVPPKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
  return key;
}

TEVPPKeyPtr ECPublicKeyFromCertificate(const TBytes& certificatePEM) {
  return GetCertificatePublicKey(certificatePEM);
}

TEVPPKeyPtr ECPublicKeyFromCertificate(X509* certificate) { return GetCertificatePublicKey(certificate); }

void GetECPublicKeyCoordinates(EVP_PKEY* key, TBytes& x, TBytes& y) {
  EnsureSSLLibraryLoaded();
  if (!IsECKey(key)) throw EqrvError("Key is not EC");
  TErrorMark mark;
  TBNPtr bnX, bnY;
  bool gotX = false, gotY = false;
  {
    // Both in one request: every request makes the provider work out the
    // affine point again. Anything unusual (a number too wide for the
    // buffers, a coordinate missing) takes the one-by-one way below.
    unsigned char bufferX[2048] = {0}, bufferY[2048] = {0};
    OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_EC_PUB_X, bufferX, sizeof bufferX),
                           OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_EC_PUB_Y, bufferY, sizeof bufferY),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_get_params(key, params) == 1 && OSSL_PARAM_modified(&params[0]) &&
        OSSL_PARAM_modified(&params[1])) {
      BIGNUM* rawX = nullptr;
      BIGNUM* rawY = nullptr;
      gotX = OSSL_PARAM_get_BN(&params[0], &rawX) == 1;
      bnX.reset(rawX);
      gotY = OSSL_PARAM_get_BN(&params[1], &rawY) == 1;
      bnY.reset(rawY);
    }
  }
  if (!gotX || !gotY || !bnX || !bnY) {
    BIGNUM* rawX = nullptr;
    BIGNUM* rawY = nullptr;
    gotX = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX) == 1;
    bnX.reset(rawX);
    gotY = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) == 1;
    bnY.reset(rawY);
  }
  if (!gotX || !gotY || !bnX || !bnY) {
    // A key that knows its curve but holds no point has no affine point; a
    // key without even its curve holds no EC key at all.
    char group[80];
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1)
      throw EqrvError("Failed to get EC_KEY");
    throw EqrvError("Failed to get affine coordinates");
  }
  x = ssl_detail::BignumToBytes(bnX.get());
  y = ssl_detail::BignumToBytes(bnY.get());
}

int GetECPublicKeyCurve(EVP_PKEY* key) {
  EnsureSSLLibraryLoaded();
  if (!IsECKey(key)) return 0;
  TErrorMark mark;
  char group[80];
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return 0;
  const int nid = OBJ_txt2nid(group);
  return nid == NID_undef ? 0 : nid;
}

bool ECPublicKeyMatchesCOSE(int coseIdentifier, const std::string& coseKeyJSON, EVP_PKEY* key) {
  TBytes x, y;
  GetECPublicKeyCoordinates(key, x, y);
  TqrvJSON json(coseKeyJSON);
  const std::optional<std::int64_t> alg = ssl_detail::COSEMemberInteger(json, "3");
  if (!alg || *alg != coseIdentifier) return false;
  const std::optional<std::int64_t> crv = ssl_detail::COSEMemberInteger(json, "-1");
  const TCurve* curve = crv ? CurveOfCOSE(*crv) : nullptr;
  if (!curve || OBJ_txt2nid(curve->FGroupName) != GetECPublicKeyCurve(key)) return false;
  const std::optional<TBytes> coseX = ssl_detail::COSEMemberBytes(json, "-2");
  const std::optional<TBytes> coseY = ssl_detail::COSEMemberBytes(json, "-3");
  if (!coseX || !coseY) return false;
  // Coordinates are numbers: compare them as field elements of one width, as
  // a coordinate with a leading zero byte may come shorter from either side.
  TBytes keyX, keyY, fieldX, fieldY;
  return ToFieldElement(x, curve->FFieldBytes, keyX) && ToFieldElement(y, curve->FFieldBytes, keyY) &&
         ToFieldElement(*coseX, curve->FFieldBytes, fieldX) && ToFieldElement(*coseY, curve->FFieldBytes, fieldY) &&
         keyX == fieldX && keyY == fieldY;
}

bool ECDSAVerifyDigest(EVP_PKEY* key, const TBytes& digest, const TBytes& signature) {
  TEVPPKeyCtxPtr context = ECDSAVerifyContext(key);
  return ECDSAVerifyDigestWith(context.get(), digest, signature);
}

TEVPPKeyCtxPtr ECDSAVerifyContext(EVP_PKEY* key) {
  EnsureSSLLibraryLoaded();
  if (!IsECKey(key)) throw EqrvError("Failed to extract EC key from public key.");
  TErrorMark mark;
  TEVPPKeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // No signature digest is set, so the digest is taken as given, whatever its
  // length (it is cut to the size of the group order).
  if (!context || EVP_PKEY_verify_init(context.get()) != 1) return nullptr;
  return context;
}

bool ECDSAVerifyDigestWith(EVP_PKEY_CTX* context, const TBytes& digest, const TBytes& signature) {
  if (!context) return false;
  TErrorMark mark;
  return EVP_PKEY_verify(context, BufferOf(signature), signature.size(), BufferOf(digest), digest.size()) == 1;
}

bool ECDSAVerifyWithCertificate(const TBytes& certificatePEM, const TBytes& digest,
                                const TBytes& signature) {
  return ECDSAVerifyWithCertificate(ParsePEMCertificate(certificatePEM).get(), digest, signature);
}

bool ECDSAVerifyWithCertificate(X509* certificate, const TBytes& digest, const TBytes& signature) {
  TEVPPKeyPtr key = GetCertificatePublicKey(certificate);
  if (!key) throw EqrvError("Failed to extract public key from certificate.");
  return ECDSAVerifyDigest(key.get(), digest, signature);
}

}  // namespace qrv
