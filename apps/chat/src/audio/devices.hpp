// Sound and camera devices that come and go while the program runs, followed through GStreamer's
// device monitor (the providers tell of a change; nothing is probed per turn), and the libraries'
// own chatter about missing devices kept off stderr.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>

namespace chat {

// The kinds of device a call uses.
struct DeviceChanges {
  bool microphones = false;
  bool outputs = false;
  bool cameras = false;
  bool any() const { return microphones || outputs || cameras; }
};

class DeviceWatch {
 public:
  // Starts following microphones, sound outputs and cameras; none when GStreamer is not there or
  // no device provider could start.
  static std::unique_ptr<DeviceWatch> start();
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // The kinds of which a device appeared or disappeared since the last take. Costs one atomic
  // read when nothing happened.
  DeviceChanges take_changes();

 private:
  DeviceWatch() = default;
  static GstBusSyncReply on_message(GstBus* bus, GstMessage* message, gpointer self);
  GstDeviceMonitor* monitor_ = nullptr;
  std::atomic<unsigned> changed_{0};  // bits: 1 microphones, 2 outputs, 4 cameras
  std::atomic<bool> started_{false};
};

// Routes what ALSA and GStreamer print about devices they cannot open to the program's log at
// debug level (once per process; later calls do nothing). The program says in its own words
// which device is missing.
void keep_device_chatter_off_stderr();

}  // namespace chat
