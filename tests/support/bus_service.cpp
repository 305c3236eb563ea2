/*
 * Serves D-Bus objects from one background thread while the test calls them. The bus is created,
 * used and released inside Serve, so no other thread touches it; the constructor waits on ready_,
 * and the destructor sets stop_ and joins.
 */
#include "bus_service.h"

#include <chrono>

namespace ombrix::testing {

BusService::BusService(std::string address, std::vector<BusObject> objects,
                       std::vector<std::string> names) {
  thread_ = std::thread([this, address = std::move(address), objects = std::move(objects),
                         names = std::move(names)] { Serve(address, objects, names); });
  while (ready_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

BusService::~BusService() {
  stop_ = true;
  thread_.join();
}

void BusService::Serve(const std::string& address, const std::vector<BusObject>& objects,
                       const std::vector<std::string>& names) {
  sd_bus* bus = nullptr;
  std::vector<sd_bus_slot*> slots;
  bool up = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
            sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
  for (const BusObject& o : objects) {
    sd_bus_slot* slot = nullptr;
    // Once a step has failed, the short circuit skips the remaining bus calls.
    up = up && sd_bus_add_object_vtable(bus, &slot, o.path, o.interface, o.vtable, o.userdata) >= 0;
    if (slot != nullptr) slots.push_back(slot);
  }
  for (const std::string& name : names) {
    up = up && sd_bus_request_name(bus, name.c_str(), 0) >= 0;
  }
  ready_ = up ? 1 : -1;
  while (up && !stop_) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // The wait is in microseconds: at most 20 ms pass before stop_ is looked at again.
    if (r == 0) sd_bus_wait(bus, 20'000);
  }
  for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

}  // namespace ombrix::testing
