#include "RV_Mutex.h"

#include "RV_Crypto.h"

namespace {
bool IsContinuationByte(char aByte) { return (static_cast<unsigned char>(aByte) & 0xC0) == 0x80; }
}  // namespace

std::string InstanceLockName(const std::string& aPath, size_t aMaxLength) {
  std::string name;
  for (char c : aPath) {
    if (c == ':') continue;
    name += (c == '\\' || c == '/') ? '-' : c;
  }
  if (name.size() <= aMaxLength) return name;
  // The digest keeps different paths apart; the name's end (the program's folder and file name)
  // keeps the lock file recognisable.
  const std::string digest = RVCrypto::Sha256Hex(name);
  if (aMaxLength <= digest.size() + 1) return digest.substr(0, aMaxLength);
  size_t start = name.size() - (aMaxLength - digest.size() - 1);
  while (start < name.size() && IsContinuationByte(name[start])) ++start;
  return digest + "-" + name.substr(start);
}
