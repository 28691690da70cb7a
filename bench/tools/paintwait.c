/*
 * paintwait: starts a program and watches the X screen from outside it until
 * the boot page's "Starting Corvanta" card is on screen and, if asked, until
 * the server's dashboard shows in the page's frame (both example servers
 * serve the same dashboard page). Neither the shell
 * nor the baseline knows it is being watched, so both are timed by one rule.
 *
 *   paintwait [options] -- program [args...]
 *
 *   --marks LIST     the marks to wait for, in the order they come, separated
 *                    by commas: card (the default), dashboard, or card,dashboard
 *   --timeout SEC    give up after SEC seconds without the last mark (default 60)
 *   --interval MS    pause between two looks at the screen (default 5)
 *   --log FILE       the program's standard output and error (default /dev/null)
 *   --snapshot FILE  save the screen on which the last mark was seen (PPM)
 *   --hold           after the last mark, print "holding <pid>" and keep the
 *                    program running until it ends or paintwait gets SIGTERM
 *
 * Standard output has one line per mark as it is seen, "card <ms>" and
 * "dashboard <ms>", milliseconds from the fork, after a first line "forked
 * <ms>" giving the fork's wall-clock time in milliseconds since the epoch
 * (for setting the marks against the times a server logs). Each mark line is
 * followed by the CPU the program and everything it started had used by
 * then, in clock ticks by role: "cpu <mark> main=<t> web=<t> network=<t>
 * server=<t> other=<t>" (the program itself, WebKit's web and network
 * processes, node, the rest). Without --hold the program's process group is
 * killed as soon as the last mark shows.
 * Exit status: 0 the last mark seen, 3 time-out (the line "timeout <ms>" is
 * printed), 4 the program ended first, 5 a mark still on screen 10 s before
 * the start (the program is not started), 2 usage or X errors.
 * A mark already passed is not looked for again. A later mark on screen while
 * an earlier one is awaited counts, and the earlier one is passed over: a
 * server that is ready before the boot page paints makes the dashboard the
 * first screen, and the card never shows.
 *
 * What counts as the card: the page paints its background, hsl(45 26% 97%),
 * over at least a fifth of the screen, and some screen row holds a run of
 * white between 400 and 470 pixels long with something else on both sides:
 * the 440 px panel. The dashboard is the same test with its own colours: its
 * background #f6f7f9 and its white cards, 680 px wide with a grey border. A
 * blank web view (all white), the toolkit's grey window and an unstyled
 * document match neither.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { EXIT_USAGE = 2, EXIT_TIMEOUT = 3, EXIT_ENDED = 4, EXIT_NOT_CLEAR = 5 };
static const int kClearWaitMs = 10000;

typedef struct {
  const char *name;
  int background[3];
  int run_min, run_max; /* a white run this long, bounded on both sides */
} Mark;

static const Mark kCard = {"card", {249, 248, 245}, 400, 470};
static const Mark kDashboard = {"dashboard", {246, 247, 249}, 600, 720};

static volatile sig_atomic_t stop_requested;
static void on_term(int sig) { (void)sig; stop_requested = 1; }

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void die(const char *what) {
  fprintf(stderr, "paintwait: %s\n", what);
  exit(EXIT_USAGE);
}

/* A screen grabber over shared memory when the server offers it: copying a
 * whole screen through the socket every few milliseconds would take CPU away
 * from the program being timed. */
typedef struct {
  Display *display;
  Window root;
  int width, height;
  XImage *image;
  XShmSegmentInfo shm;
  bool use_shm;
} Grabber;

static void grabber_open(Grabber *g) {
  g->display = XOpenDisplay(NULL);
  if (!g->display) die("cannot open the X display");
  /* The program we start must not inherit our connection. */
  fcntl(ConnectionNumber(g->display), F_SETFD, FD_CLOEXEC);
  int screen = DefaultScreen(g->display);
  g->root = RootWindow(g->display, screen);
  g->width = DisplayWidth(g->display, screen);
  g->height = DisplayHeight(g->display, screen);
  g->use_shm = XShmQueryExtension(g->display);
  if (!g->use_shm) return;
  g->image = XShmCreateImage(g->display, DefaultVisual(g->display, screen), DefaultDepth(g->display, screen),
                             ZPixmap, NULL, &g->shm, g->width, g->height);
  if (!g->image) {
    g->use_shm = false;
    return;
  }
  g->shm.shmid = shmget(IPC_PRIVATE, (size_t)g->image->bytes_per_line * g->height, IPC_CREAT | 0600);
  g->shm.shmaddr = g->image->data = shmat(g->shm.shmid, NULL, 0);
  g->shm.readOnly = False;
  XShmAttach(g->display, &g->shm);
  XSync(g->display, False);
  /* Marked for removal now, so the segment goes away with us however we end. */
  shmctl(g->shm.shmid, IPC_RMID, NULL);
}

static XImage *grab(Grabber *g) {
  if (g->use_shm) {
    return XShmGetImage(g->display, g->root, g->image, 0, 0, AllPlanes) ? g->image : NULL;
  }
  if (g->image) XDestroyImage(g->image);
  g->image = XGetImage(g->display, g->root, 0, 0, g->width, g->height, AllPlanes, ZPixmap);
  return g->image;
}

static void pixel(const XImage *image, int x, int y, int rgb[3]) {
  if (image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
      image->blue_mask == 0xff && image->byte_order == LSBFirst) {
    const uint8_t *p = (const uint8_t *)image->data + (size_t)y * image->bytes_per_line + (size_t)x * 4;
    rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
    return;
  }
  unsigned long value = XGetPixel((XImage *)image, x, y);
  rgb[0] = (int)((value & image->red_mask) >> __builtin_ctzl(image->red_mask));
  rgb[1] = (int)((value & image->green_mask) >> __builtin_ctzl(image->green_mask));
  rgb[2] = (int)((value & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
}

/* The two backgrounds differ by 1 to 4 in each channel, so the match is
 * tighter than a colour picker's eye; software rendering paints them exactly. */
static bool is_background(const Mark *mark, const int rgb[3]) {
  for (int i = 0; i < 3; i++) {
    if (abs(rgb[i] - mark->background[i]) > 1) return false;
  }
  return true;
}

static bool is_white(const int rgb[3]) { return rgb[0] >= 253 && rgb[1] >= 253 && rgb[2] >= 253; }

static bool mark_visible(const Mark *mark, const XImage *image, int width, int height) {
  long background = 0, samples = 0;
  for (int y = 0; y < height; y += 4) {
    for (int x = 0; x < width; x += 4) {
      int rgb[3];
      pixel(image, x, y, rgb);
      background += is_background(mark, rgb);
      samples++;
    }
  }
  if (background * 5 < samples) return false;
  for (int y = 0; y < height; y += 2) {
    int run = 0;
    for (int x = 0; x < width; x++) {
      int rgb[3];
      pixel(image, x, y, rgb);
      if (is_white(rgb)) {
        run++;
        continue;
      }
      /* A run that touches the screen's left edge has no known left side. */
      if (run >= mark->run_min && run <= mark->run_max && x - run > 0) return true;
      run = 0;
    }
  }
  return false;
}

static void save_ppm(const char *path, const XImage *image, int width, int height) {
  FILE *out = fopen(path, "wb");
  if (!out) {
    fprintf(stderr, "paintwait: cannot write %s: %s\n", path, strerror(errno));
    return;
  }
  fprintf(out, "P6\n%d %d\n255\n", width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      int rgb[3];
      pixel(image, x, y, rgb);
      fputc(rgb[0], out), fputc(rgb[1], out), fputc(rgb[2], out);
    }
  }
  fclose(out);
}

static pid_t start_program(char **argv, const char *log_path) {
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid > 0) return pid;
  /* Its own process group, so one kill reaches the program and the helpers it
   * starts without touching us or the benchmark runner. */
  setpgid(0, 0);
  int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log >= 0) dup2(log, STDOUT_FILENO), dup2(log, STDERR_FILENO);
  if (null >= 0) dup2(null, STDIN_FILENO);
  execvp(argv[0], argv);
  fprintf(stderr, "paintwait: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

/* CPU ticks (utime + stime) of the program and all its descendants, by role,
 * read from /proc at the moment a mark shows. Descendants are found through
 * the parent links, so WebKit's helpers count even when they run in a
 * session or namespaces of their own. */
enum { ROLE_MAIN, ROLE_WEB, ROLE_NETWORK, ROLE_SERVER, ROLE_OTHER, ROLE_COUNT };
static const char *const kRoleNames[ROLE_COUNT] = {"main", "web", "network", "server", "other"};

typedef struct {
  pid_t pid, parent;
  long long ticks;
  int role;
} ProcessTicks;

static bool read_process(pid_t pid, ProcessTicks *out) {
  char path[64], line[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *file = fopen(path, "r");
  if (!file) return false;
  const bool read = fgets(line, sizeof line, file) != NULL;
  fclose(file);
  /* The name, in parentheses, may hold spaces and parentheses itself. */
  char *open = strchr(line, '('), *close = strrchr(line, ')');
  if (!read || !open || !close) return false;
  *close = '\0';
  const char *name = open + 1;
  char state;
  int parent;
  unsigned long long utime, stime;
  if (sscanf(close + 2, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &parent, &utime, &stime) != 4)
    return false;
  out->pid = pid;
  out->parent = parent;
  out->ticks = (long long)(utime + stime);
  /* The kernel keeps 15 characters of a name. */
  out->role = strncmp(name, "WebKitWebProces", 15) == 0   ? ROLE_WEB
              : strncmp(name, "WebKitNetworkPr", 15) == 0 ? ROLE_NETWORK
              : strcmp(name, "node") == 0                 ? ROLE_SERVER
                                                          : ROLE_OTHER;
  return true;
}

static void print_cpu(const char *mark, pid_t program) {
  enum { kMaxProcesses = 8192 };
  static ProcessTicks all[kMaxProcesses];
  size_t count = 0;
  DIR *proc = opendir("/proc");
  if (!proc) return;
  for (struct dirent *entry; (entry = readdir(proc)) && count < kMaxProcesses;) {
    char *end;
    const long pid = strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0 && read_process((pid_t)pid, &all[count])) count++;
  }
  closedir(proc);
  long long ticks[ROLE_COUNT] = {0};
  for (size_t k = 0; k < count; k++) {
    /* Up the parent links to the program or to the start of the tree. */
    pid_t up = all[k].pid;
    for (int depth = 0; up > 1 && up != program && depth < 64; depth++) {
      pid_t parent = 0;
      for (size_t j = 0; j < count; j++) {
        if (all[j].pid == up) parent = all[j].parent;
      }
      up = parent;
    }
    if (up != program) continue;
    ticks[all[k].pid == program ? ROLE_MAIN : all[k].role] += all[k].ticks;
  }
  printf("cpu %s", mark);
  for (int role = 0; role < ROLE_COUNT; role++) printf(" %s=%lld", kRoleNames[role], ticks[role]);
  printf("\n");
}

static void kill_group(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

/* "card", "dashboard" or "card,dashboard" into a list that ends with NULL. */
static void parse_marks(const char *list, const Mark *marks[3]) {
  static const Mark *const known[] = {&kCard, &kDashboard};
  char copy[64];
  snprintf(copy, sizeof copy, "%s", list);
  int count = 0;
  for (char *save = NULL, *name = strtok_r(copy, ",", &save); name; name = strtok_r(NULL, ",", &save)) {
    const Mark *mark = NULL;
    for (size_t k = 0; k < sizeof known / sizeof known[0]; k++) {
      if (strcmp(name, known[k]->name) == 0) mark = known[k];
    }
    if (!mark || count == 2) die("--marks takes card, dashboard or card,dashboard");
    marks[count++] = mark;
  }
  if (count == 0) die("--marks needs at least one mark");
  marks[count] = NULL;
}

int main(int argc, char **argv) {
  double timeout_s = 60, interval_ms = 5;
  const char *log_path = "/dev/null", *snapshot = NULL;
  bool hold = false;
  const Mark *marks[3] = {&kCard, NULL, NULL};
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const char *value = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(argv[i], "--hold") == 0) {
      hold = true;
      continue;
    }
    if (!value) die("option without value");
    if (strcmp(argv[i], "--timeout") == 0) timeout_s = atof(value);
    else if (strcmp(argv[i], "--interval") == 0) interval_ms = atof(value);
    else if (strcmp(argv[i], "--log") == 0) log_path = value;
    else if (strcmp(argv[i], "--snapshot") == 0) snapshot = value;
    else if (strcmp(argv[i], "--marks") == 0) parse_marks(value, marks);
    else die("unknown option or mark (see the header of paintwait.c)");
    i++;
  }
  if (i + 1 >= argc) die("usage: paintwait [options] -- program [args...]");
  setvbuf(stdout, NULL, _IOLBF, 0);

  struct sigaction term = {.sa_handler = on_term};
  sigaction(SIGTERM, &term, NULL);
  sigaction(SIGINT, &term, NULL);

  Grabber grabber = {0};
  grabber_open(&grabber);
  /* The root window of a bare X server may keep the pixels of a window that
   * went away, such as the previous run's card, and a busy X server may not
   * yet have removed the window of a client that was just killed. Paint the
   * root over until no mark shows; if one stays, some earlier program is still
   * up, and timing this launch would time nothing. */
  XSetWindowBackground(grabber.display, grabber.root, BlackPixel(grabber.display, DefaultScreen(grabber.display)));
  const double clearing = now_ms();
  for (;;) {
    XClearWindow(grabber.display, grabber.root);
    XSync(grabber.display, False);
    XImage *before = grab(&grabber);
    if (!before) die("cannot read the screen");
    if (!mark_visible(&kCard, before, grabber.width, grabber.height) &&
        !mark_visible(&kDashboard, before, grabber.width, grabber.height)) {
      break;
    }
    if (now_ms() - clearing > kClearWaitMs) {
      fprintf(stderr, "paintwait: a card or a dashboard is still on screen after %d ms; not starting\n", kClearWaitMs);
      return EXIT_NOT_CLEAR;
    }
    const struct timespec pause = {.tv_sec = 0, .tv_nsec = 50 * 1000000L};
    nanosleep(&pause, NULL);
  }

  const double started = now_ms();
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  pid_t pid = start_program(argv + i + 1, log_path);
  printf("forked %.3f\n", wall.tv_sec * 1e3 + wall.tv_nsec / 1e6);
  const struct timespec pause = {.tv_sec = 0, .tv_nsec = (long)(interval_ms * 1e6)};
  int next = 0, status = 0;
  while (!stop_requested && marks[next]) {
    XImage *image = grab(&grabber);
    int seen = -1;
    for (int k = next; image && marks[k] && seen < 0; k++) {
      if (mark_visible(marks[k], image, grabber.width, grabber.height)) seen = k;
    }
    if (seen >= 0) {
      const double at = now_ms() - started;
      next = seen + 1;
      printf("%s %.3f\n", marks[seen]->name, at);
      print_cpu(marks[seen]->name, pid);
      if (!marks[next] && snapshot) save_ppm(snapshot, image, grabber.width, grabber.height);
      continue;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "paintwait: %s ended before the %s showed (status %d)\n", argv[i + 1], marks[next]->name,
              status);
      return EXIT_ENDED;
    }
    if (now_ms() - started > timeout_s * 1e3) {
      fprintf(stderr, "paintwait: no %s on screen after %.0f s\n", marks[next]->name, timeout_s);
      printf("timeout %.3f\n", now_ms() - started);
      kill_group(pid);
      return EXIT_TIMEOUT;
    }
    nanosleep(&pause, NULL);
  }
  if (stop_requested) {
    kill_group(pid);
    return EXIT_USAGE;
  }
  if (!hold) {
    kill_group(pid);
    return 0;
  }

  printf("holding %d\n", (int)pid);
  while (!stop_requested) {
    pid_t ended = waitpid(pid, &status, 0);
    if (ended == pid) return 0;
    if (ended < 0 && errno != EINTR) break;
  }
  kill_group(pid);
  return 0;
}
