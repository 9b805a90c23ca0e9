#pragma once

#include "vrk_driver/device.hpp"
#include "vrk_driver/error.hpp"
#include "vrk_driver/host_buffer.hpp"
#include "vrk_driver/host_session.hpp"
#include "vrk_driver/loader.hpp"
#include "vrk_driver/platform.hpp"
#include "vrk_driver/tile_exception.hpp"
