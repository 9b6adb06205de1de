// The catalogue's rows, in their fixed order: the order of the page's list
// and of a new environment's default frameworks.
#include <array>

#include "frameworks/catalog.hpp"

namespace holvik::frameworks {
namespace {

using C = Category;
// The fourth column, default_on. An on row joins a new environment's defaults only when it is also
// detected, so on means added when present, not added regardless. Off rows are left to an explicit
// choice: they include the camera, the microphone, USB devices, kubectl and the three cloud
// command lines whose folders hold credentials. With a camera attached, the camera row is detected
// through /dev/video0 and still stays out of default_framework_ids. Turning a row to on therefore
// widens what new environments expose without anybody asking for it.
constexpr bool on = true, off = false;
// The warning column of a row that has nothing to warn about: an optional holding no value. This
// is not the same as an empty string, which would be a present warning with no text, so a reader
// of the table has to test the optional before taking the view out of it. The column is
// independent of default_on: printer-cups, system-jvm and sdkman are off and have no warning,
// while gpu-nvidia is on and has one. Changing one column does not change the other.
constexpr std::optional<std::string_view> none;

// Adjacent literals join into one string with no separator, so each piece but the last carries its
// own trailing space. The two newlines split the text into two paragraphs: isolation, then the
// NVML permission. The second goes with the gpu-nvidia row's rw bind of
// /dev/nvidia-caps/nvidia-cap1: a bind makes the node visible but leaves its mode as it is on the
// host, so the permission has to be changed there, outside the sandbox. Keep the path and the text
// in step if either changes. The view points at a literal, which lives as long as the program.
constexpr std::string_view kGpuWarningNvidia =
    "Grants direct access to GPU memory. Consumer GPUs (RTX, most RX, Intel iGPU) provide NO hardware isolation "
    "between processes — a malicious tool can in principle read VRAM from other apps on the same card. Safe only if "
    "you trust what's running in the project.\n\nNVML caveat: on driver ≥ 515, nvidia-smi/NVML need "
    "/dev/nvidia-caps/nvidia-cap1 to be readable by your uid. holvik's sandbox blocks setuid escalation "
    "(no_new_privs), so nvidia-modprobe can't promote cap1 for you at runtime. One-off fix: sudo chmod 644 "
    "/dev/nvidia-caps/nvidia-cap1. Persistent fix (survives reboot): drop a udev rule — see README.";

// Columns are filled by position, and summary, detect and binds are all plain string views, so two
// swapped ones still compile. The length is fixed at 55: one row too many does not compile, but
// one too few leaves a row of empty strings at the end, so change the number with the rows. An env
// entry below a ro one, as pnpm's store under ~/.local/share/pnpm, gives the tool a private
// writable folder inside a read-only tree. gpu-intel needs both its groups: a renderD node and one
// of the i915 or xe modules.
constexpr std::array<FrameworkDef, 55> kFrameworkCatalog = {{
    {"python-system", "Python (system)", C::Language, on, "/usr/bin/python3 + ~/.local/{bin,lib} (read-only) + a private ~/.cache/pip", none,
     "/usr/bin/python3", "env:~/.cache/pip ro:~/.local/lib ro:~/.local/bin"},
    {"pyenv", "pyenv", C::Language, on, "~/.pyenv (python version manager)", none, "~/.pyenv", "ro:~/.pyenv env:~/.cache/pip"},
    {"conda", "conda / miniconda / mambaforge", C::Language, on,
     "~/miniconda3 or ~/anaconda3 or ~/mambaforge + ~/.conda + ~/.mamba", none, "~/miniconda3 ~/anaconda3 ~/mambaforge",
     "ro:~/miniconda3 ro:~/anaconda3 ro:~/mambaforge env:~/.conda env:~/.mamba"},
    {"pipx", "pipx", C::PackageManager, on, "~/.local/pipx (isolated Python app installs)", none, "~/.local/pipx",
     "ro:~/.local/pipx"},
    {"poetry", "Poetry", C::PackageManager, on, "~/.local/share/pypoetry + ~/.cache/pypoetry", none,
     "~/.local/share/pypoetry ~/.local/bin/poetry", "ro:~/.local/share/pypoetry env:~/.cache/pypoetry"},
    {"node-system", "Node (system)", C::Language, on, "/usr/bin/node + ~/.npm", none, "/usr/bin/node",
     "ro:/usr/lib/node_modules env:~/.npm"},
    {"nvm", "nvm", C::Language, on, "~/.nvm (node version manager) + ~/.npm", none, "~/.nvm", "ro:~/.nvm env:~/.npm"},
    {"volta", "Volta", C::Language, on, "~/.volta (js toolchain manager)", none, "~/.volta", "ro:~/.volta env:~/.npm"},
    {"fnm", "fnm", C::Language, on, "~/.fnm or ~/.local/share/fnm + ~/.npm", none, "~/.fnm ~/.local/share/fnm",
     "ro:~/.fnm ro:~/.local/share/fnm env:~/.npm"},
    {"pnpm", "pnpm", C::PackageManager, on, "~/.local/share/pnpm (CAS store)", none, "~/.local/share/pnpm",
     "ro:~/.local/share/pnpm env:~/.local/share/pnpm/store env:~/.cache/pnpm"},
    {"bun", "bun", C::Language, on, "~/.bun (runtime + package manager)", none, "~/.bun", "ro:~/.bun env:~/.bun/install/cache"},
    {"deno", "deno", C::Language, on, "~/.deno (modules + binaries)", none, "~/.deno", "ro:~/.deno env:~/.cache/deno"},
    {"go", "Go", C::Language, on, "/usr/bin/go (or /usr/local/go) + ~/go + ~/.cache/go-build", none,
     "/usr/bin/go /usr/local/go/bin/go", "env:~/go env:~/.cache/go-build"},
    {"cpp", "C / C++ toolchain", C::Language, on, "gcc / clang + /usr/include", none, "/usr/bin/gcc /usr/bin/clang",
     "ro:/usr/include"},
    {"cmake-build", "CMake / Meson / Ninja", C::BuildTool, on, "cmake + ninja + meson + /usr/share/cmake", none,
     "/usr/bin/cmake /usr/bin/ninja /usr/bin/meson", "ro:/usr/share/cmake"},
    {"pkg-config", "pkg-config", C::BuildTool, on, "/usr/lib/pkgconfig + /usr/share/pkgconfig", none,
     "/usr/bin/pkg-config", "ro:/usr/lib/pkgconfig ro:/usr/share/pkgconfig"},
    {"git-config", "Git user config", C::Git, on, "~/.gitconfig + ~/.config/git", none, "~/.gitconfig ~/.config/git",
     "ro:~/.gitconfig ro:~/.config/git"},
    {"ml-caches", "ML model caches (HuggingFace, PyTorch, WandB, MLflow, DVC)", C::Ml, on,
     "~/.cache/huggingface + ~/.cache/torch + ~/.keras + ~/.config/wandb + ~/.mlflow + ~/.cache/dvc", none,
     "~/.cache/huggingface ~/.cache/torch ~/.keras ~/.cache/wandb ~/.mlflow ~/.cache/dvc",
     "env:~/.cache/huggingface env:~/.cache/torch env:~/.keras env:~/.tfhub_modules env:~/.config/wandb "
     "env:~/.cache/wandb env:~/.mlflow env:~/.cache/dvc"},
    {"ollama", "Ollama (local LLM runtime)", C::Ml, on, "ollama binary + ~/.ollama model store", none,
     "/usr/local/bin/ollama /usr/bin/ollama ~/.ollama", "env:~/.ollama"},
    {"gpu-nvidia", "NVIDIA GPU (CUDA)", C::Device, on, "/dev/nvidia* + /usr/local/cuda-* + /sys/module/nvidia",
     kGpuWarningNvidia, "/dev/nvidia0 /dev/nvidiactl /usr/bin/nvidia-smi /proc/driver/nvidia",
     "rw:/dev/nvidia0 rw:/dev/nvidia1 rw:/dev/nvidia2 rw:/dev/nvidia3 rw:/dev/nvidiactl rw:/dev/nvidia-modeset "
     "rw:/dev/nvidia-uvm rw:/dev/nvidia-uvm-tools rw:/dev/nvidia-caps rw:/dev/nvidia-caps/nvidia-cap1 "
     "rw:/dev/nvidia-caps/nvidia-cap2 ro:/proc/driver/nvidia ro:/sys/module/nvidia ro:/etc/OpenCL"},
    {"gpu-amd-rocm", "AMD GPU (ROCm)", C::Device, on, "/dev/kfd + /dev/dri/renderD* + /opt/rocm*",
     "Same GPU-isolation caveat as NVIDIA: consumer AMD cards share VRAM between processes. Safe only if you trust "
     "the tool.",
     "/dev/kfd /opt/rocm /opt/rocm*", "rw:/dev/kfd rw:/dev/dri/* ro:/etc/OpenCL"},
    {"gpu-intel", "Intel GPU (Xe / oneAPI)", C::Device, on, "/dev/dri/renderD* + /sys/module/i915 + /opt/intel",
     "Same GPU-isolation caveat: integrated Intel GPU memory is not process-isolated. Safe only if you trust the "
     "tool.",
     "/dev/dri/renderD* & /sys/module/i915 /sys/module/xe",
     "rw:/dev/dri/* ro:/sys/module/i915 ro:/sys/module/xe ro:/etc/OpenCL"},
    {"camera", "Camera / webcam", C::Device, off, "/dev/video* + /sys/class/video4linux",
     "Lets the sandboxed tool capture video from attached cameras. Consider the privacy implications — an AI agent "
     "with camera access can record you without further prompts. Off by default; only enable for environments that "
     "genuinely need computer-vision I/O.",
     "/dev/video*", "rw:/dev/video* ro:/sys/class/video4linux"},
    {"microphone", "Microphone + audio (PulseAudio / PipeWire)", C::Device, off,
     "$XDG_RUNTIME_DIR/pulse + $XDG_RUNTIME_DIR/pipewire-*",
     "Lets the sandboxed tool record audio from any microphone and play sound. Enables voice-coding / Whisper-style "
     "workflows but also means the tool can record you at any time. Combined entry because PulseAudio/PipeWire "
     "sockets serve both capture and playback on the same handles.",
     "$XDG_RUNTIME_DIR/pulse $XDG_RUNTIME_DIR/pipewire-0 $XDG_RUNTIME_DIR/pipewire-0.lock",
     "rw:$XDG_RUNTIME_DIR/pulse rw:$XDG_RUNTIME_DIR/pipewire-0 rw:$XDG_RUNTIME_DIR/pipewire-0-manager "
     "rw:$XDG_RUNTIME_DIR/pulse/native rw:/dev/snd ro:/proc/asound"},
    {"usb-storage", "USB / removable storage", C::Device, off,
     "/media/$USER + /run/media/$USER (mount points for USB drives, SD cards, etc.)",
     "Gives the sandboxed tool access to anything you insert into a USB port (flash drives, SD cards, external "
     "disks) while the environment is running. Mount points are dynamic — a drive inserted AFTER launch won't "
     "appear inside an existing session, but will for the next one.",
     "/media/$USER /run/media/$USER", "rw:/media/$USER rw:/run/media/$USER"},
    {"usb-serial", "USB serial / Arduino / microcontroller", C::Device, off,
     "/dev/ttyUSB* + /dev/ttyACM* (FTDI, CH340, CDC-ACM)",
     "Lets the sandboxed tool read + write serial data to Arduino, Raspberry Pi Pico, FTDI adapters, 3D printers, "
     "drones, and any other USB CDC-ACM / FT-series device. Needed for embedded dev workflows; otherwise off.",
     "/dev/ttyUSB*|ttyACM*", "rw:/dev/ttyUSB*|ttyACM*"},
    {"bluetooth", "Bluetooth", C::Device, off,
     "/run/bluetooth + /sys/class/bluetooth + system DBus (/run/dbus/system_bus_socket)",
     "Lets the tool scan for, pair with, and talk to nearby Bluetooth devices. Also binds the system DBus socket "
     "(required by bluez) — that's a broad surface because system DBus hosts many services beyond bluez. Only "
     "enable for environments with a concrete BLE/classic use case.",
     "/sys/class/bluetooth /var/run/bluetooth /run/bluetooth",
     "rw:/var/run/bluetooth rw:/run/bluetooth ro:/sys/class/bluetooth rw:/run/dbus/system_bus_socket"},
    {"printer-cups", "Printers (CUPS)", C::Device, off, "/run/cups/cups.sock", none,
     "/run/cups/cups.sock /var/run/cups/cups.sock", "rw:/run/cups/cups.sock rw:/var/run/cups/cups.sock"},
    {"smartcard", "Smartcard / YubiKey / FIDO2", C::Device, off, "/run/pcscd/pcscd.comm + /dev/hidraw*",
     "Lets the tool authenticate with hardware keys (YubiKey, smartcards, FIDO2). Binds /dev/hidraw* for WebAuthn / "
     "U2F flows — raw HID is a known security surface, so think twice before enabling in environments running "
     "untrusted code.",
     "/run/pcscd/pcscd.comm /var/run/pcscd/pcscd.comm",
     "rw:/run/pcscd/pcscd.comm rw:/var/run/pcscd/pcscd.comm rw:/dev/hidraw*"},
    {"system-jvm", "Java / OpenJDK", C::Language, off, "/usr/lib/jvm", none, "/usr/lib/jvm", "ro:/usr/lib/jvm"},
    {"sdkman", "sdkman", C::Language, off, "~/.sdkman (JVM ecosystem version manager)", none, "~/.sdkman",
     "ro:~/.sdkman"},
    {"jenv", "jenv", C::Language, on, "~/.jenv (Java version switcher)", none, "~/.jenv", "ro:~/.jenv"},
    {"gradle", "Gradle", C::BuildTool, on, "~/.gradle (caches + wrappers)", none, "~/.gradle /usr/bin/gradle",
     "env:~/.gradle"},
    {"maven", "Maven", C::PackageManager, on, "~/.m2 (local artifact repo)", none, "~/.m2 /usr/bin/mvn", "env:~/.m2"},
    {"kotlin", "Kotlin", C::Language, on, "/usr/bin/kotlin (no extra binds beyond universal /usr)", none,
     "/usr/bin/kotlin /usr/bin/kotlinc", ""},
    {"scala", "Scala / sbt", C::Language, on, "~/.sbt + ~/.ivy2", none, "/usr/bin/sbt ~/.sbt",
     "env:~/.sbt env:~/.ivy2 env:~/.cache/coursier"},
    {"ruby-system", "Ruby (system)", C::Language, on, "/usr/bin/ruby + ~/.gem", none, "/usr/bin/ruby", "env:~/.gem"},
    {"rbenv", "rbenv", C::Language, on, "~/.rbenv (Ruby version manager)", none, "~/.rbenv", "ro:~/.rbenv"},
    {"rvm", "rvm", C::Language, on, "~/.rvm (Ruby version manager)", none, "~/.rvm", "ro:~/.rvm"},
    {"bundler", "Bundler", C::PackageManager, on, "~/.bundle", none, "~/.bundle /usr/bin/bundle", "env:~/.bundle"},
    {"asdf", "asdf", C::Language, on, "~/.asdf (universal version manager)", none, "~/.asdf", "ro:~/.asdf"},
    {"mise", "mise (rtx)", C::Language, on, "~/.local/share/mise (universal version manager)", none,
     "~/.local/share/mise ~/.mise /usr/bin/mise /usr/local/bin/mise",
     "ro:~/.local/share/mise ro:~/.mise ro:~/.config/mise env:~/.cache/mise"},
    {"dotnet", ".NET", C::Language, on, "/usr/share/dotnet + ~/.dotnet + ~/.nuget", none,
     "/usr/share/dotnet ~/.dotnet /usr/bin/dotnet", "ro:/usr/share/dotnet ro:~/.dotnet env:~/.nuget"},
    {"kubectl", "kubectl + kube config", C::BuildTool, off, "~/.kube (cluster credentials)",
     "Binds ~/.kube/config — sandboxed tool gets your cluster credentials. Prefer narrowing kubeconfig to just the "
     "contexts relevant to this project, or importing per-cluster tokens into the holvik vault.",
     "/usr/bin/kubectl /usr/local/bin/kubectl ~/.kube", "ro:~/.kube env:~/.kube/cache"},
    {"helm", "Helm", C::BuildTool, on, "~/.config/helm + ~/.cache/helm", none,
     "/usr/bin/helm /usr/local/bin/helm ~/.config/helm", "ro:~/.config/helm env:~/.cache/helm"},
    {"aws-cli", "AWS CLI", C::BuildTool, off, "aws binary + ~/.aws (credentials!)",
     "Binds ~/.aws — sandboxed tool gets every access key + SSO session in your AWS config. Prefer importing the "
     "specific access keys this project needs into the holvik vault so the tool sees only those.",
     "/usr/bin/aws /usr/local/bin/aws /usr/local/aws-cli ~/.aws", "ro:~/.aws env:~/.aws/cli/cache env:~/.aws/sso/cache"},
    {"gcloud", "Google Cloud SDK", C::BuildTool, off, "~/google-cloud-sdk + ~/.config/gcloud (credentials!)",
     "Binds ~/.config/gcloud — sandboxed tool gets your gcloud credentials + refresh tokens. Prefer importing a "
     "per-project service-account key into the holvik vault.",
     "/usr/bin/gcloud ~/google-cloud-sdk ~/.config/gcloud", "ro:~/google-cloud-sdk rw+:~/.config/gcloud"},
    {"azure-cli", "Azure CLI", C::BuildTool, off, "az binary + ~/.azure (credentials!)",
     "Binds ~/.azure — sandboxed tool gets every Azure login token in your user profile. Prefer importing a "
     "per-project service-principal credential into the holvik vault.",
     "/usr/bin/az /opt/az ~/.azure", "rw+:~/.azure ro:~/.azure/cliextensions"},
    {"terraform", "Terraform", C::BuildTool, on, "terraform binary + ~/.terraform.d", none,
     "/usr/bin/terraform /usr/local/bin/terraform ~/.terraform.d", "ro:~/.terraform.d env:~/.terraform.d/plugin-cache"},
    {"ghcup", "Haskell (ghcup / cabal / stack)", C::Language, on, "~/.ghcup + ~/.cabal + ~/.stack", none, "~/.ghcup",
     "ro:~/.ghcup env:~/.cabal env:~/.stack"},
    {"juliaup", "Julia (juliaup)", C::Language, on, "~/.juliaup + ~/.julia", none, "~/.juliaup /usr/bin/julia",
     "ro:~/.juliaup env:~/.julia"},
    {"r-lang", "R", C::Language, on, "/usr/bin/R + ~/R (user library)", none, "/usr/bin/R /usr/bin/Rscript", "env:~/R"},
    {"php-composer", "PHP / Composer", C::Language, on, "/usr/bin/php + ~/.composer", none,
     "/usr/bin/php ~/.composer ~/.config/composer", "env:~/.composer env:~/.config/composer env:~/.cache/composer"},
    {"elixir", "Elixir / mix / hex", C::Language, on, "/usr/bin/elixir + ~/.mix + ~/.hex", none,
     "/usr/bin/elixir ~/.mix ~/.hex", "env:~/.mix env:~/.hex"},
    {"swift-linux", "Swift (Linux toolchain)", C::Language, on, "/usr/share/swift + ~/.swiftpm", none,
     "/usr/share/swift /usr/bin/swift", "ro:/usr/share/swift env:~/.swiftpm"},
}};

}  // namespace

// The array converts to a span without copying a row. It is a compile-time constant whose strings
// are literals, so the span and everything in it stay valid for the whole run, and threads may
// read it at once without a lock. Position carries meaning: python-system comes before pyenv in
// the page's list and in the defaults, and moving a row here moves it in both. The span holds
// every row, present on the host or not; detect answers that separately. A row may have an empty
// binds list, as kotlin does, and then adds no path.
std::span<const FrameworkDef> framework_catalog() { return kFrameworkCatalog; }

// Scans from the top and compares whole ids byte for byte, so case and surrounding spaces count:
// node-system is found at the sixth row, while Node-system and node are not found. Display names
// are not searched. The result points into the constant table; the caller does not own it and must
// not delete it, but may keep it for as long as the program runs. Environments refer to frameworks
// by these ids, so renaming one in the table makes lists that hold the old id stop matching.
const FrameworkDef* find_framework(std::string_view id) {
  // The loop variable has to be a reference: the address returned is then that of the array
  // element, while a by-value copy would be gone once the function returned. The ids in the table
  // are distinct. If two rows came to share one, the earlier would be the answer for both and the
  // later could be reached only by walking framework_catalog, so a new row needs an id of its own.
  // An empty id matches nothing, since each row's id has text in it.
  for (const FrameworkDef& def : kFrameworkCatalog)
    if (def.id == id) return &def;
  // An unknown id is an ordinary outcome, not an error. set_frameworks is described as trimming
  // ids and dropping blanks and repeats, not as checking them against this table, so a list can
  // name a row that does not exist here. Callers must test for null before reading a field;
  // binds_for, for one, is declared to add nothing for such an id. Reaching this line costs one
  // comparison per row, 55 in all, and there is no index to keep in step when rows change.
  return nullptr;
}

}  // namespace holvik::frameworks
