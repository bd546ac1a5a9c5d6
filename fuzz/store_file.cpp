// A store file as it is loaded, and its map written back as a save writes it.
#include "framework/plugins/store.hpp"
#include "harness.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto map = fw::read_store_text(fuzz::text(data, size))) {
        json copy = *map;
        (void)copy.dump(2, ' ', false, json::error_handler_t::replace);
    }
    return 0;
}
