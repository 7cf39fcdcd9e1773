#pragma once

#include <ombrel/core/sha256.hpp>
