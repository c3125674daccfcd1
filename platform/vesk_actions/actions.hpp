// The whole action library in one include.
#pragma once

#include "vesk_actions/address.hpp"
#include "vesk_actions/context.hpp"
#include "vesk_actions/encoded.hpp"
#include "vesk_actions/error.hpp"
#include "vesk_actions/executor.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_actions/resource.hpp"
#include "vesk_actions/typed_action.hpp"
