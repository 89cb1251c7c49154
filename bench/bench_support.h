#pragma once
// What the launcher's benchmarks share: child processes measured with wait4 (wall time, peak
// memory), their output read line by line with the time each line arrived, figures over runs,
// and plain tables.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace RVBench {

using TClock = std::chrono::steady_clock;

inline double SecondsSince(TClock::time_point aStart) {
  return std::chrono::duration<double>(TClock::now() - aStart).count();
}

struct TChildRun {
  double Seconds = 0;   // from the spawn to the end of the process
  // Largest resident set of the process and of the children it waited for. Linux also counts
  // the peak of the image that spawned it (ours): keep the parent small, or use VmHWM.
  double PeakMiB = 0;
  double CpuSeconds = 0;
  // Page faults of the process (minor: no disk read), which the machine's load does not change.
  long MinorFaults = 0;
  int ExitCode = -1;
  std::string Output;   // standard output, when it was captured
};

struct TChildOptions {
  std::string WorkingFolder;               // empty: ours
  std::vector<std::string> UnsetVariables;  // removed from the child's environment
  bool CaptureOutput = false;              // otherwise standard output goes to /dev/null
  bool KeepErrors = true;                  // standard error stays ours; false: /dev/null
  // Called for every line of standard output with the seconds since the spawn.
  std::function<void(const std::string&, double)> OnLine;
  // Called about every 10 ms with the child's pid while it runs.
  std::function<void(pid_t)> OnTick;
  // When not negative: the child is killed with SIGKILL this many seconds after the spawn if it
  // still runs (its standard output must not be read: no CaptureOutput, no OnLine).
  double KillAfterSeconds = -1;
};

// Runs aArgs (the program is looked up in PATH) as a child process with an argument vector.
// User and system time of a resource usage, in seconds.
inline double CpuSecondsOf(const rusage& aUsage) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(aUsage.ru_utime) + seconds(aUsage.ru_stime);
}

inline TChildRun RunChild(const std::vector<std::string>& aArgs, const TChildOptions& aOptions = {}) {
  std::vector<char*> argv;
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(aOptions.UnsetVariables.begin(), aOptions.UnsetVariables.end(), name) == aOptions.UnsetVariables.end())
      envText.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool pipeOutput = aOptions.CaptureOutput || aOptions.OnLine;
  int pipeFds[2] = {-1, -1};
  if (pipeOutput && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeOutput)
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!aOptions.KeepErrors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!aOptions.WorkingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, aOptions.WorkingFolder.c_str());

  TChildRun run;
  const auto start = TClock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipeOutput) close(pipeFds[1]);
  if (rc != 0) {
    if (pipeOutput) close(pipeFds[0]);
    throw std::runtime_error("cannot start " + aArgs[0] + ": " + std::strerror(rc));
  }

  if (pipeOutput) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      if (aOptions.OnTick) {
        // Wait for output at most 10 ms, so that the tick keeps its pace.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(pipeFds[0], &readable);
        timeval wait{0, 10000};
        if (select(pipeFds[0] + 1, &readable, nullptr, nullptr, &wait) == 0) {
          aOptions.OnTick(pid);
          continue;
        }
      }
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      const double at = SecondsSince(start);
      run.Output.append(buffer, static_cast<size_t>(n));
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, end + 1);
        if (aOptions.OnLine) aOptions.OnLine(line, at);
      }
    }
    if (!pending.empty() && aOptions.OnLine) aOptions.OnLine(pending, SecondsSince(start));
    close(pipeFds[0]);
  } else if (aOptions.KillAfterSeconds >= 0) {
    // Sleeps towards the moment in steps of at most 1 ms, watching for the child's end.
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
      const double left = aOptions.KillAfterSeconds - SecondsSince(start);
      if (left <= 0) {
        kill(pid, SIGKILL);
        break;
      }
      usleep(static_cast<useconds_t>(std::min(left, 0.001) * 1e6));
    }
  } else if (aOptions.OnTick) {
    // Leaves the ended child unreaped, so that wait4 below still gets its figures.
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
      aOptions.OnTick(pid);
      usleep(10000);
    }
  }

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.Seconds = SecondsSince(start);
  run.PeakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.CpuSeconds = CpuSecondsOf(usage);
  run.MinorFaults = usage.ru_minflt;
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return run;
}

// The peak resident set so far of a running process (VmHWM), in MiB; 0 once it is gone.
inline double ProcessPeakMiB(pid_t aPid) {
  std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Our own processor time so far (user and system), in seconds.
inline double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSecondsOf(usage);
}

// Our own peak resident set (getrusage), in MiB.
inline double OwnPeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

// Tries to empty the page cache; false when the system does not let us.
inline bool DropPageCache() {
  sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  if (!out) return false;
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

struct TFigures {
  double Median = 0, Min = 0, Max = 0;
};

inline TFigures FiguresOf(std::vector<double> aValues) {
  TFigures f;
  if (aValues.empty()) return f;
  std::sort(aValues.begin(), aValues.end());
  const size_t n = aValues.size();
  f.Median = n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
  f.Min = aValues.front();
  f.Max = aValues.back();
  return f;
}

// The figures of one field over a list of runs.
template <typename R, typename F>
TFigures Of(const std::vector<R>& aRuns, F aField) {
  std::vector<double> values;
  for (const auto& r : aRuns) values.push_back(aField(r));
  return FiguresOf(values);
}

inline std::string Fixed(double aValue, int aDecimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", aDecimals, aValue);
  return text;
}

inline std::string MiB(double aBytes) { return Fixed(aBytes / 1048576.0, 1) + " MiB"; }
inline std::string KiB(double aBytes) { return Fixed(aBytes / 1024.0, 1) + " KiB"; }

// A table printed with columns padded to their widest cell; the first column is left-aligned,
// the others right-aligned.
class TTable {
public:
  explicit TTable(std::vector<std::string> aHeader) { fRows.push_back(std::move(aHeader)); }
  void Row(std::vector<std::string> aCells) { fRows.push_back(std::move(aCells)); }
  void Print() const {
    std::vector<size_t> widths;
    for (const auto& row : fRows)
      for (size_t i = 0; i < row.size(); ++i) {
        if (widths.size() <= i) widths.push_back(0);
        widths[i] = std::max(widths[i], row[i].size());
      }
    for (size_t r = 0; r < fRows.size(); ++r) {
      std::string line;
      for (size_t i = 0; i < fRows[r].size(); ++i) {
        const std::string& cell = fRows[r][i];
        const std::string pad(widths[i] - cell.size(), ' ');
        line += i == 0 ? cell + pad : "  " + pad + cell;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::printf("%s\n", line.c_str());
      if (r == 0) {
        size_t total = 0;
        for (size_t w : widths) total += w + 2;
        std::printf("%s\n", std::string(total - 2, '-').c_str());
      }
    }
    std::fflush(stdout);
  }

private:
  std::vector<std::vector<std::string>> fRows;
};

// nginx serving a folder over HTTPS on 127.0.0.1 as a process of its own, as a real server runs
// beside the launcher: static files with ETags and ranges, a certificate for 127.0.0.1 signed by a
// CA made at start (CaBundle()). Files and logs live in aRunFolder; stopped by the destructor.
class TNginx {
public:
  TNginx(const std::string& aRunFolder, const std::string& aServedFolder) : fRun(aRunFolder) {
    namespace fs = std::filesystem;
    fs::create_directories(fRun + "tmp");
    const auto openssl = [](const std::vector<std::string>& aArgs) {
      std::vector<std::string> args{"openssl"};
      args.insert(args.end(), aArgs.begin(), aArgs.end());
      TChildOptions quiet;
      quiet.KeepErrors = false;
      if (RunChild(args, quiet).ExitCode != 0) throw std::runtime_error("openssl failed to make the server's certificate");
    };
    if (!fs::exists(fRun + "server.pem")) {
      openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=bench CA", "-keyout",
               fRun + "ca.key", "-out", fRun + "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
      openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", fRun + "server.key", "-out",
               fRun + "server.csr"});
      std::ofstream(fRun + "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                            "extendedKeyUsage=serverAuth\n";
      openssl({"x509", "-req", "-in", fRun + "server.csr", "-CA", fRun + "ca.pem", "-CAkey", fRun + "ca.key",
               "-CAcreateserial", "-days", "30", "-extfile", fRun + "server.ext", "-out", fRun + "server.pem"});
    }
    fPort = FreePort();
    std::ofstream conf(fRun + "nginx.conf");
    if (getuid() == 0) conf << "user root root;\n";
    conf << "worker_processes 1;\npid " << fRun << "nginx.pid;\nerror_log " << fRun << "error.log warn;\n"
         << "events { worker_connections 64; }\nhttp {\n  include /etc/nginx/mime.types;\n  access_log off;\n"
         << "  sendfile on;\n  client_body_temp_path " << fRun << "tmp/body;\n  proxy_temp_path " << fRun
         << "tmp/proxy;\n  fastcgi_temp_path " << fRun << "tmp/fastcgi;\n  uwsgi_temp_path " << fRun
         << "tmp/uwsgi;\n  scgi_temp_path " << fRun << "tmp/scgi;\n  server {\n    listen 127.0.0.1:" << fPort
         << " ssl;\n    ssl_certificate " << fRun << "server.pem;\n    ssl_certificate_key " << fRun
         << "server.key;\n    location / { root " << aServedFolder << "; }\n  }\n}\n";
    conf.close();
    fs::remove(fRun + "nginx.pid");
    if (RunChild({"nginx", "-p", fRun, "-c", fRun + "nginx.conf", "-e", fRun + "error.log"}).ExitCode != 0)
      throw std::runtime_error("nginx did not start (see " + fRun + "error.log)");
    for (int i = 0; i < 100 && !fs::exists(fRun + "nginx.pid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream pidFile(fRun + "nginx.pid");
    if (!(pidFile >> fPid)) throw std::runtime_error("nginx wrote no pid file");
  }
  ~TNginx() {
    if (fPid > 0) kill(fPid, SIGQUIT);
  }
  TNginx(const TNginx&) = delete;
  TNginx& operator=(const TNginx&) = delete;

  std::string Url(const std::string& aPath) const { return "https://127.0.0.1:" + std::to_string(fPort) + "/" + aPath; }
  std::string CaBundle() const { return fRun + "ca.pem"; }

private:
  // A port that the system has just handed out and taken back.
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no free port");
    close(fd);
    return ntohs(address.sin_port);
  }

  std::string fRun;
  int fPort = 0;
  pid_t fPid = 0;
};

}  // namespace RVBench
