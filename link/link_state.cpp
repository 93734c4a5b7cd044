#include "link/link_state.h"

namespace quor {

LinkState gLink;

}  // namespace quor
