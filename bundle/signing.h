// The keys and signatures of bundles are the project's Ed25519 ones (digest/ed25519.h), named here
// as the bundle's code and its readers use them.
#pragma once

#include <quorvane/digest/ed25519.h>

namespace Quorvane::Bundle {

using Digest::generateSigningKey;
using Digest::hexText;
using Digest::KeyId;
using Digest::keyIdOf;
using Digest::KeyIdSize;
using Digest::MaxMessageSize;
using Digest::parseHex;
using Digest::PublicKey;
using Digest::PublicKeySize;
using Digest::SecretSeedSize;
using Digest::sign;
using Digest::Signature;
using Digest::SignatureSize;
using Digest::SigningKey;
using Digest::verify;

} // namespace Quorvane::Bundle
