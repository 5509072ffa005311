#include <fmt/format.h>

#include "config/config.hpp"

namespace qor::config {

Status ValidateImageTag(std::string_view tag) {
  if (tag.empty()) return Fail(Error("tag da imagem nao pode ser vazia"));
  if (tag.size() > kMaxImageTagLength) {
    return Fail(Errorf("tag da imagem tem {} caracteres (maximo {})", tag.size(), kMaxImageTagLength));
  }
  if (tag.front() == '.' || tag.front() == '-') {
    return Fail(Errorf("tag da imagem nao pode comecar com '{}'", tag.front()));
  }
  for (unsigned char c : tag) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        return Fail(Error("tag da imagem nao pode conter espacos ou quebras de linha"));
      }
      return Fail(Errorf("tag da imagem contem caractere invalido (0x{:02x}): use letras, numeros, '_', '.' e '-'", c));
    }
  }
  return {};
}

}  // namespace qor::config
