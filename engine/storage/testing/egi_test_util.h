// Index definitions for the tests of the egi_ interface: the fields every kind sets, the rest 0.
#pragma once

#include <stdint.h>

#include "egi.h"

inline egiidxdef_t egi_def(uint16_t type, uint16_t ridsize, uint16_t keytype, uint16_t keysize = 0) {
  egiidxdef_t d{};
  d.type = type;
  d.ridsize = ridsize;
  d.keytype = keytype;
  d.keysize = keysize;
  return d;
}
