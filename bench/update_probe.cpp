// Loaded into the app by bench/app_perf.sh (UPDATES=1) through LD_PRELOAD: logs every
// update WebKit hands the view to redraw, with the CPU time its web process and the app's
// interface threads used since the update before. One line an update, appended to the file
// VELMORA_UPDATE_LOG names:
//   <rectangles> <area px> <box width> <box height> <web process ns> <interface ns>
// where the interface is every thread of the app but its market-data threads.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cairo.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The first number of a small /proc file; 0 when it cannot be read.
long long first_number(const std::string& path) {
  const std::string text = read_small(path);
  long long v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Run time in ns of the threads of `pid` (from schedstat), all of them or those not named `skip`.
long long run_time(int pid, std::string_view skip = {}) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return 0;
  long long sum = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = tasks + "/" + e->d_name;
    if (!skip.empty() && read_small(t + "/comm").starts_with(skip)) continue;
    sum += first_number(t + "/schedstat");
  }
  ::closedir(d);
  return sum;
}

// The web process: a child of this process whose name starts with WebKitWebProces.
int find_web_process() {
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  int found = 0;
  const int self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self) {
      found = pid;
      break;
    }
  }
  ::closedir(d);
  return found;
}

struct Probe {
  FILE* out = nullptr;
  int web = 0;
  long long last_web = 0, last_ui = 0;

  void log(const cairo_region_t* region) {
    if (!out) {
      const char* path = std::getenv("VELMORA_UPDATE_LOG");
      if (!path) return;
      out = std::fopen(path, "ae");
      if (!out) return;
      std::setvbuf(out, nullptr, _IOLBF, 0);
    }
    if (!web) web = find_web_process();
    const int n = cairo_region_num_rectangles(region);
    long long area = 0;
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      area += static_cast<long long>(r.width) * r.height;
    }
    cairo_rectangle_int_t box;
    cairo_region_get_extents(region, &box);
    const long long w = web ? run_time(web) : 0, u = run_time(::getpid(), "market-data");
    std::fprintf(out, "%d %lld %d %d %lld %lld\n", n, area, box.width, box.height, w - last_web, u - last_ui);
    last_web = w;
    last_ui = u;
  }
};

Probe probe;

}  // namespace

extern "C" {

struct _GtkWidget;

void gtk_widget_queue_draw_region(_GtkWidget* widget, const cairo_region_t* region) {
  using Real = void (*)(_GtkWidget*, const cairo_region_t*);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "gtk_widget_queue_draw_region"));
  probe.log(region);
  real(widget, region);
}
}
