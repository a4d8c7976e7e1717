// What of a secret buffer a test failure message may show: its size.

#include <ostream>

#include "kiln_credential/wipe.hpp"

namespace kiln_credential {

void PrintTo(const SecretBuffer& buffer, std::ostream* out) {
  *out << "<" << buffer.size() << " secret bytes>";
}

}  // namespace kiln_credential
