// usbdevfs emulation of an I/O module: URB submission, reaping and discarding over umockdev's
// ioctl handler, with the module's answers from a SimModule.
#include "umockdev_bed.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace {

constexpr uint8_t ep_in = 0x81;
constexpr uint8_t ep_out = 0x01;
constexpr uint16_t max_packet = USBDIO_MSG_SIZE;
constexpr size_t setup_size = 8;

enum StringIndex : uint8_t { STR_LANGS = 0, STR_MANUFACTURER = 1, STR_PRODUCT = 2, STR_SERIAL = 3 };

std::vector<uint8_t> descriptors(const SimModuleConfig& config) {
  std::vector<uint8_t> d = {
      // device
      18,
      0x01,
      0x00,
      0x02,
      0x00,
      0x00,
      0x00,
      64,
      static_cast<uint8_t>(config.vendorId & 0xFF),
      static_cast<uint8_t>(config.vendorId >> 8),
      static_cast<uint8_t>(config.productId & 0xFF),
      static_cast<uint8_t>(config.productId >> 8),
      0x00,
      0x01,
      STR_MANUFACTURER,
      STR_PRODUCT,
      STR_SERIAL,
      1,
      // configuration: total length 9 + 9 + 9 + 7 + 7
      9,
      0x02,
      41,
      0,
      1,
      1,
      0,
      0x80,
      50,
      // interface 0: HID, two endpoints
      9,
      0x04,
      0,
      0,
      2,
      0x03,
      0,
      0,
      0,
      // HID descriptor
      9,
      0x21,
      0x11,
      0x01,
      0,
      1,
      0x22,
      34,
      0,
      // interrupt IN and OUT
      7,
      0x05,
      ep_in,
      0x03,
      max_packet & 0xFF,
      max_packet >> 8,
      1,
      7,
      0x05,
      ep_out,
      0x03,
      max_packet & 0xFF,
      max_packet >> 8,
      1,
  };
  return d;
}

// umockdev records the node's numbers under dev/.node but leaves the node itself to the test;
// the preload library opens the file found there and routes its ioctls to the handler, while
// poll() on the file is the kernel's. A usbdevfs node is writable only while a finished URB
// waits to be reaped, and libusb sleeps in poll() until it is; a plain file is always writable,
// and libusb would go round its event loop without end. So the node is a FIFO of one page that
// the bed keeps open: one byte in it makes it unwritable, and the bed takes the byte out while
// a URB waits (see UmockdevUsbModule::updateNode). The descriptor, or -1.
int createNode(UMockdevTestbed* testbed, const std::string& devnode) {
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  const std::string path = std::string(root) + devnode;
  g_free(root);
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0755);
  g_free(dir);
  // Opened for reading and writing, so that the openers' own opens never wait for a writer.
  const int fd =
      mkfifo(path.c_str(), 0666) == 0 ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0 || fcntl(fd, F_SETPIPE_SZ, 1) < 0) {
    fprintf(stderr, "cannot create the FIFO %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> stringDescriptor(const std::string& text) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

}  // namespace

class UmockdevUsbModule;

// umockdev's handler type with handle_ioctl answered by the owning UmockdevUsbModule.
struct SimIoctlHandler {
  UMockdevIoctlBase parent_instance;
  UmockdevUsbModule* owner;
};

struct SimIoctlHandlerClass {
  UMockdevIoctlBaseClass parent_class;
};

G_DEFINE_TYPE(SimIoctlHandler, sim_ioctl_handler, UMOCKDEV_TYPE_IOCTL_BASE)

static gboolean sim_ioctl_handler_handle_ioctl(UMockdevIoctlBase* self, UMockdevIoctlClient* client);

static void sim_ioctl_handler_class_init(SimIoctlHandlerClass* klass) {
  UMOCKDEV_IOCTL_BASE_CLASS(klass)->handle_ioctl = sim_ioctl_handler_handle_ioctl;
}

static void sim_ioctl_handler_init(SimIoctlHandler* self) { self->owner = nullptr; }

// One emulated device: its ioctl handler and the URBs in flight.
class UmockdevUsbModule {
 public:
  UmockdevUsbModule(UMockdevTestbed* testbed, std::shared_ptr<SimModule> module, int bus,
                    const std::string& port, int address)
      : m_testbed(testbed), m_module(std::move(module)), m_bus(bus), m_port(port) {
    const std::string name = std::to_string(bus) + "-" + port;
    char devnode[64];
    snprintf(devnode, sizeof(devnode), "/dev/bus/usb/%03d/%03d", bus, address);
    m_devnode = devnode;
    const std::string busnum = std::to_string(bus), devnum = std::to_string(address);
    // usb_device nodes: major 189, minor (bus - 1) * 128 + address - 1; umockdev makes the
    // node only for a device with a "dev" attribute.
    const std::string devMajorMinor = "189:" + std::to_string((bus - 1) * 128 + address - 1);
    char busprop[8], devprop[8];
    snprintf(busprop, sizeof(busprop), "%03d", bus);
    snprintf(devprop, sizeof(devprop), "%03d", address);
    char* syspath = umockdev_testbed_add_device(
        testbed, "usb", name.c_str(), nullptr,
        // attributes
        "dev", devMajorMinor.c_str(), "busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", "12",
        "bConfigurationValue", "1", "idVendor", hex(m_module->config().vendorId).c_str(), "idProduct",
        hex(m_module->config().productId).c_str(), "serial", m_module->config().serial.c_str(), nullptr,
        // properties
        "DEVNAME", devnode, "DEVTYPE", "usb_device", "BUSNUM", busprop, "DEVNUM", devprop, nullptr);
    m_syspath = syspath;
    g_free(syspath);
    m_nodeFd = createNode(testbed, m_devnode);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      updateNode();
    }
    std::vector<uint8_t> desc = descriptors(m_module->config());
    umockdev_testbed_set_attribute_binary(testbed, m_syspath.c_str(), "descriptors", desc.data(),
                                          static_cast<int>(desc.size()));

    auto* handler = static_cast<SimIoctlHandler*>(g_object_new(sim_ioctl_handler_get_type(), nullptr));
    handler->owner = this;
    m_handler = &handler->parent_instance;
    g_signal_connect(m_handler, "client-vanished", G_CALLBACK(&UmockdevUsbModule::onClientVanished), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, m_devnode.c_str(), m_handler, &error)) {
      fprintf(stderr, "attach_ioctl %s: %s\n", m_devnode.c_str(), error ? error->message : "?");
      g_clear_error(&error);
    }
    m_module->setReportListener([this] { deliverReports(); });
  }

  ~UmockdevUsbModule() {
    holdElsewhere(false);
    m_module->setReportListener(nullptr);
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(m_testbed, m_devnode.c_str(), &error);
    g_clear_error(&error);
    g_object_unref(m_handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Urb& urb : m_pendingIn) urb.release();
    for (Urb& urb : m_heldOut) urb.release();
    for (auto& client : m_completed) {
      for (Urb& urb : client.second) urb.release();
    }
    if (m_nodeFd >= 0) ::close(m_nodeFd);
  }

  const std::shared_ptr<SimModule>& module() const { return m_module; }

  // The node file is the one the preload library hands to openers, so a lock taken on it
  // here is seen by the host library's own lock.
  bool holdElsewhere(bool hold) {
    if (!hold) {
      if (m_holdFd >= 0) ::close(m_holdFd);
      m_holdFd = -1;
      return true;
    }
    if (m_holdFd >= 0) return true;
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    const std::string path = std::string(root) + m_devnode;
    g_free(root);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    m_holdFd = fd;
    return true;
  }

  // As the kernel does at a disconnect, every URB in flight ends with -ESHUTDOWN (libusb's
  // "no device") and waits for its opener to reap it; later requests fail with ENODEV.
  void unplug() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_gone = true;
      for (std::deque<Urb>* queue : {&m_pendingIn, &m_heldOut}) {
        for (Urb& urb : *queue) {
          urb.get()->status = -ESHUTDOWN;
          urb.get()->actual_length = 0;
          m_completed[urb.owner].push_back(urb);
        }
        queue->clear();
      }
      updateNode();
    }
    m_module->unplug();
    umockdev_testbed_uevent(m_testbed, m_syspath.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, m_syspath.c_str());
  }

  bool gone() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gone;
  }
  int bus() const { return m_bus; }
  const std::string& port() const { return m_port; }
  std::function<void()> hostReportListener() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hostReportListener;
  }

  // Announces the device as the kernel does when one is plugged in.
  void announce() { umockdev_testbed_uevent(m_testbed, m_syspath.c_str(), "add"); }

 private:
  // A URB belongs to the client (open file) that submitted it and is reaped only there.
  struct Urb {
    UMockdevIoctlClient* owner;
    UMockdevIoctlData* urb;     // the client's usbdevfs_urb
    UMockdevIoctlData* buffer;  // its data buffer
    usbdevfs_urb* get() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    void release() {
      g_object_unref(buffer);
      g_object_unref(urb);
    }
  };

  static std::string hex(uint16_t v) {
    char s[8];
    snprintf(s, sizeof(s), "%04x", v);
    return s;
  }

 public:
  gboolean handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_gone) {
      // A removed device still gives its openers the URBs that ended at the removal, then
      // ENODEV, which libusb takes as this one device gone; every other request fails with
      // ENODEV. The kernel also raises POLLERR on the node, which the FIFO cannot; libusb would
      // then take the node out of its event loop at once instead of at the close. The node is
      // writable only while a URB waits, as before the removal, so it never wakes the loop
      // that the other devices' events go through.
      const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
      if (reaping)
        reap(client, arg);
      else
        umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        // No optional capabilities: libusb then uses the plain URB paths.
        GError* error = nullptr;
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
        g_clear_error(&error);
        if (caps) {
          memset(caps->data, 0, sizeof(uint32_t));
          g_object_unref(caps);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER:
        getDriver(client, arg);
        return TRUE;
      case USBDEVFS_IOCTL:
        driverControl(client, arg);
        return TRUE;
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        submit(client, arg);
        lock.unlock();
        passToModule();
        return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        reap(client, arg);
        return TRUE;
      case USBDEVFS_DISCARDURB:
        discard(client, arg);
        return TRUE;
      default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
  }

  void kernelDriver(bool bound) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_driverBound = bound;
  }
  void refuseInputTransfers(bool refuse) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseIn = refuse;
  }
  void holdOutputTransfers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdOut = true;
  }
  bool outputHeld() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_heldOut.empty();
  }
  void onHostReport(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostReportListener = std::move(listener);
  }
  size_t emptyReaps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_emptyReaps;
  }
  bool settled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& client : m_completed) {
      if (!client.second.empty()) return false;
    }
    return !m_pendingIn.empty() && m_module->queued() == 0;
  }
  int detaches() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_detaches;
  }
  int reattaches() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reattaches;
  }

 private:
  void getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (!m_driverBound) {
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return;
    }
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error);
    g_clear_error(&error);
    if (!data) {
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    auto* driver = reinterpret_cast<usbdevfs_getdriver*>(data->data);
    snprintf(driver->driver, sizeof(driver->driver), "usbhid");
    g_object_unref(data);
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  // USBDEVFS_IOCTL carries the driver requests: disconnect (detach) and connect (reattach).
  void driverControl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &error);
    g_clear_error(&error);
    if (!data) {
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    const int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
    g_object_unref(data);
    if (code == static_cast<int>(USBDEVFS_DISCONNECT) && m_driverBound) {
      m_driverBound = false;
      ++m_detaches;
      umockdev_ioctl_client_complete(client, 0, 0);
    } else if (code == static_cast<int>(USBDEVFS_CONNECT) && !m_driverBound) {
      m_driverBound = true;
      ++m_reattaches;
      umockdev_ioctl_client_complete(client, 0, 0);
    } else {
      umockdev_ioctl_client_complete(client, -1, ENODATA);
    }
  }

  // The ioctl argument is the client's pointer; resolving it fetches what it points to.
  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (!urb_data) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(u->buffer_length), &error);
    if (!buffer) {
      g_clear_error(&error);
      g_object_unref(urb_data);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    Urb urb{client, urb_data, buffer};
    std::deque<Urb>& completed = m_completed[client];
    u->status = 0;
    u->actual_length = 0;

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
      control(urb);
      completed.push_back(urb);
    } else if (u->type == USBDEVFS_URB_TYPE_INTERRUPT && u->endpoint == ep_out && m_holdOut) {
      m_heldOut.push_back(urb);
    } else if (u->type == USBDEVFS_URB_TYPE_INTERRUPT && u->endpoint == ep_out) {
      m_outgoing.emplace_back(buffer->data, buffer->data + u->buffer_length);
      u->actual_length = u->buffer_length;
      completed.push_back(urb);
    } else if (u->type == USBDEVFS_URB_TYPE_INTERRUPT && u->endpoint == ep_in) {
      if (m_refuseIn) {
        urb.release();
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return;
      }
      m_pendingIn.push_back(urb);
    } else {
      u->status = -EPIPE;
      completed.push_back(urb);
    }
    updateNode();
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  // Hands the host's reports to the module outside the lock: its answers come back through the
  // report listener, which takes the lock.
  void passToModule() {
    std::vector<std::vector<uint8_t>> outgoing;
    std::function<void()> listener;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      outgoing.swap(m_outgoing);
      listener = m_hostReportListener;
    }
    for (const auto& report : outgoing) m_module->receive(report.data(), report.size());
    deliverReports();
    if (!outgoing.empty() && listener) listener();
  }

  void control(Urb& urb) {
    usbdevfs_urb* u = urb.get();
    uint8_t* buf = urb.buffer->data;
    if (u->buffer_length < static_cast<int>(setup_size)) {
      u->status = -EPIPE;
      return;
    }
    const uint8_t request_type = buf[0], request = buf[1];
    const uint16_t value = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
    const uint16_t length = static_cast<uint16_t>(buf[6] | (buf[7] << 8));
    std::vector<uint8_t> answer;
    if (request_type == 0x80 && request == 0x06 && (value >> 8) == 0x03) {
      const SimModuleConfig& config = m_module->config();
      switch (value & 0xFF) {
        case STR_LANGS:
          answer = {4, 0x03, 0x09, 0x04};
          break;
        case STR_MANUFACTURER:
          answer = stringDescriptor(config.manufacturer);
          break;
        case STR_PRODUCT:
          answer = stringDescriptor(config.product);
          break;
        case STR_SERIAL:
          answer = stringDescriptor(config.serial);
          break;
        default:
          u->status = -EPIPE;
          return;
      }
    } else {
      u->status = -EPIPE;
      return;
    }
    const size_t n =
        std::min<size_t>({answer.size(), length, static_cast<size_t>(u->buffer_length) - setup_size});
    memcpy(buf + setup_size, answer.data(), n);
    u->actual_length = static_cast<int>(n);  // usbdevfs counts the data stage only
  }

  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::deque<Urb>& completed = m_completed[client];
    if (completed.empty()) {
      if (!m_gone) ++m_emptyReaps;
      umockdev_ioctl_client_complete(client, -1, m_gone ? ENODEV : EAGAIN);
      return;
    }
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (!slot) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    Urb urb = completed.front();
    completed.pop_front();
    updateNode();
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    g_object_unref(slot);
    umockdev_ioctl_client_complete(client, 0, 0);
    urb.release();
  }

  // Ends the URB the request names: an IN transfer waiting for a report or a held OUT one.
  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* named = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    g_clear_error(&error);
    const gulong address = named ? named->client_addr : 0;
    if (named) g_object_unref(named);
    for (std::deque<Urb>* queue : {&m_pendingIn, &m_heldOut}) {
      for (auto it = queue->begin(); it != queue->end(); ++it) {
        if (it->owner != client || it->urb->client_addr != address) continue;
        Urb urb = *it;
        queue->erase(it);
        urb.get()->status = -ENOENT;
        m_completed[client].push_back(urb);
        updateNode();
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
      }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
  }

  static void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<UmockdevUsbModule*>(self)->forget(client);
  }

  // A closed file takes its URBs with it.
  void forget(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::deque<Urb>* queue : {&m_pendingIn, &m_heldOut}) {
      for (auto it = queue->begin(); it != queue->end();) {
        if (it->owner == client) {
          it->release();
          it = queue->erase(it);
        } else {
          ++it;
        }
      }
    }
    auto found = m_completed.find(client);
    if (found != m_completed.end()) {
      for (Urb& urb : found->second) urb.release();
      m_completed.erase(found);
    }
    updateNode();
  }

  // The node is writable while a finished URB waits for one of its openers; otherwise its byte
  // is in the FIFO. Called with the lock held.
  void updateNode() {
    if (m_nodeFd < 0) return;
    bool waiting = false;
    for (const auto& client : m_completed) waiting = waiting || !client.second.empty();
    if (waiting == m_nodeWritable) return;
    char byte = 0;
    if ((waiting ? read(m_nodeFd, &byte, 1) : write(m_nodeFd, &byte, 1)) == 1) m_nodeWritable = waiting;
  }

  // Moves the module's queued reports into the IN transfers waiting for them.
  void deliverReports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned char report[USBDIO_MSG_SIZE];
    while (!m_pendingIn.empty() && m_module->takeReport(report)) {
      Urb urb = m_pendingIn.front();
      m_pendingIn.pop_front();
      usbdevfs_urb* u = urb.get();
      const size_t n = std::min<size_t>(sizeof(report), static_cast<size_t>(u->buffer_length));
      memcpy(urb.buffer->data, report, n);
      u->actual_length = static_cast<int>(n);
      u->status = 0;
      m_completed[urb.owner].push_back(urb);
    }
    updateNode();
  }

  UMockdevTestbed* m_testbed;
  std::shared_ptr<SimModule> m_module;
  int m_bus;
  std::string m_port;
  std::string m_devnode;
  int m_holdFd = -1;  // the lock of holdElsewhere
  int m_nodeFd = -1;  // the bed's end of the node's FIFO
  std::string m_syspath;
  UMockdevIoctlBase* m_handler = nullptr;

  mutable std::mutex m_mutex;
  std::deque<Urb> m_pendingIn;
  std::deque<Urb> m_heldOut;  // OUT transfers the module does not take
  std::map<UMockdevIoctlClient*, std::deque<Urb>> m_completed;
  std::vector<std::vector<uint8_t>> m_outgoing;
  std::function<void()> m_hostReportListener;
  size_t m_emptyReaps = 0;
  bool m_gone = false;
  bool m_nodeWritable = true;  // the FIFO is empty
  bool m_driverBound = false;
  bool m_refuseIn = false;
  bool m_holdOut = false;
  int m_detaches = 0;
  int m_reattaches = 0;
};

static gboolean sim_ioctl_handler_handle_ioctl(UMockdevIoctlBase* self, UMockdevIoctlClient* client) {
  return reinterpret_cast<SimIoctlHandler*>(self)->owner->handle(client);
}

UmockdevBed::UmockdevBed() : m_testbed(umockdev_testbed_new()) {}

UmockdevBed::~UmockdevBed() {
  m_modules.clear();
  g_object_unref(m_testbed);
}

bool UmockdevBed::available() {
  const char* preload = getenv("LD_PRELOAD");
  return preload && strstr(preload, "libumockdev-preload");
}

void UmockdevBed::add(std::shared_ptr<SimModule> module, int bus, const std::string& port, int address) {
  m_modules.push_back(std::make_unique<UmockdevUsbModule>(m_testbed, std::move(module), bus, port, address));
  int& last = m_lastAddress[bus];
  last = std::max(last, address);
}

// The module's latest device: the one plugged in, or the last one unplugged. Earlier devices of
// a module that was plugged in again stay until the bed ends, as their openers may not have
// closed them yet.
UmockdevUsbModule& UmockdevBed::find(const std::shared_ptr<SimModule>& module) const {
  for (auto m = m_modules.rbegin(); m != m_modules.rend(); ++m) {
    if ((*m)->module() == module) return **m;
  }
  abort();  // a test asked about a module it never added
}

bool UmockdevBed::unplug(const std::shared_ptr<SimModule>& module) {
  UmockdevUsbModule& device = find(module);
  if (device.gone()) return false;
  device.unplug();
  return true;
}

// As a hub does, the device comes back on its port at the bus's next address, so that it is a
// new device to libusb and its node is a new one.
bool UmockdevBed::plug(const std::shared_ptr<SimModule>& module) {
  UmockdevUsbModule& old = find(module);
  if (!old.gone()) return false;
  const std::function<void()> listener = old.hostReportListener();
  const int bus = old.bus();
  const std::string port = old.port();
  module->plug();
  const int address = ++m_lastAddress[bus];
  m_modules.push_back(std::make_unique<UmockdevUsbModule>(m_testbed, module, bus, port, address));
  if (listener) m_modules.back()->onHostReport(listener);
  m_modules.back()->announce();
  return true;
}

void UmockdevBed::kernelDriver(const std::shared_ptr<SimModule>& module, bool bound) {
  find(module).kernelDriver(bound);
}

void UmockdevBed::removeSysfsDeviceDirectory() {
  gchar* sys = umockdev_testbed_get_sys_dir(m_testbed);
  const std::string dir = std::string(sys) + "/bus/usb/devices";
  g_free(sys);
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d) {
    while (const gchar* name = g_dir_read_name(d)) unlink((dir + "/" + name).c_str());
    g_dir_close(d);
  }
  rmdir(dir.c_str());
}

bool UmockdevBed::settled(const std::shared_ptr<SimModule>& module) const { return find(module).settled(); }

int UmockdevBed::detaches(const std::shared_ptr<SimModule>& module) const { return find(module).detaches(); }

int UmockdevBed::reattaches(const std::shared_ptr<SimModule>& module) const {
  return find(module).reattaches();
}

void UmockdevBed::refuseInputTransfers(const std::shared_ptr<SimModule>& module, bool refuse) {
  find(module).refuseInputTransfers(refuse);
}

void UmockdevBed::holdOutputTransfers(const std::shared_ptr<SimModule>& module) {
  find(module).holdOutputTransfers();
}

bool UmockdevBed::outputHeld(const std::shared_ptr<SimModule>& module) const {
  return find(module).outputHeld();
}

void UmockdevBed::onHostReport(const std::shared_ptr<SimModule>& module, std::function<void()> listener) {
  find(module).onHostReport(std::move(listener));
}

size_t UmockdevBed::emptyReaps(const std::shared_ptr<SimModule>& module) const {
  return find(module).emptyReaps();
}

bool UmockdevBed::holdElsewhere(const std::shared_ptr<SimModule>& module, bool hold) {
  return find(module).holdElsewhere(hold);
}
