// Reliable sends and their acknowledgement over either kind of signalling
// link: see carrier.hpp, where every operation of a link is declared.
#pragma once

#include "net/signaling/carrier.hpp"
