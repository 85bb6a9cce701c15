// The image volumes plomek-set registered, shared by the examination that
// finds them and the file services that read and write them.
#pragma once

#include <cstdint>

#include "image/fat.h"

// Volume k (0-based, as the paths were given) is the file of size bytes
// mapped by extents inside the image at image_path, opened under name.
// Takes the memory of name and extents. 0 when there is no memory for it.
int register_image_volume(uint32_t k, char* name, const char* image_path, uint32_t size, Extent* extents,
                          uint32_t extent_count);
