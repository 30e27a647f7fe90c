// The core's texts in the page's language. The core keeps its own texts (its
// errors, states and labels, most in Chinese, a few in English); the page
// shows each one through coreText(), which finds it in the tables below and
// tells it again in the chosen language, with the parts the core filled in
// kept (and told again themselves when they are core texts too). A text the
// tables do not know is shown as it came. Only what is shown changes: stored
// records, titles and settings keep the core's own words.
//
// A key is the core's text, with "{}" for each part the core fills in. A
// value names those parts in order with "{}", or by position with "{0}",
// "{1}"… when the sentence needs another order. scripts/check_core_texts.py
// reads kEnglish (keep it plain JSON: double quotes, one entry a line) and
// fails when a Chinese text of the core is missing.
import { t, locale } from './strings.js';

// The core's Chinese texts in English.
const kEnglish = {
  // Calendar (the to-do tool)
  "系统日历权限已被拒绝，请在 系统设置 → 隐私与安全性 → 日历 中允许 Kavro": "Access to the calendar was denied. Allow Kavro under System Settings → Privacy & Security → Calendars.",
  "日历访问被系统策略限制": "Access to the calendar is restricted by a system policy.",
  "日历中没有任何可写入的日历，请先在 日历 App 中添加账户或日历": "There is no calendar that can be written to. Add an account or a calendar in your calendar program first.",
  "无法获取日历权限：{}": "Could not get access to the calendar: {}",
  "保存日历事件失败：{}": "Could not save the calendar event: {}",
  // Audio editor
  "找不到指定的本地音频记录": "The recording was not found.",
  "本地音频记录缺少源文件路径": "The recording has no audio file.",
  "覆盖原音频仅支持本地录音": "Only a local recording's audio can be replaced.",
  "输出文件与源文件相同": "The output file is the same as the source file.",
  "实时会话录音不支持覆盖原音频，请另存为新录音": "A live session's audio cannot be replaced; save the result as a new recording.",
  "已有音频处理任务在进行中": "Another audio edit is already running.",
  "已取消": "Cancelled",
  "无法启动 FFmpeg：{}": "Could not start FFmpeg: {}",
  "选区无效：结束时间必须晚于开始时间": "Invalid selection: the end must come after the start.",
  "合并至少需要两个音频文件": "Merging needs at least two audio files.",
  "FFmpeg 处理音频失败": "FFmpeg could not process the audio.",
  "FFmpeg 处理音频失败：{}": "FFmpeg could not process the audio: {}",
  // Recording card (its texts that carry their own English, "中文 / english",
  // are shown in the page's half of them)
  "无法识别的文件列表格式（{} 字节，hex 前缀 {}）；需厂商文件列表编解码": "Unrecognised file list format ({} bytes, hex prefix {}); the maker's file list codec is needed.",
  // Clipboard
  "剪贴板中没有图片": "There is no image on the clipboard.",
  "剪贴板图片无法解析": "The image on the clipboard could not be read.",
  "剪贴板图片转码失败": "The image on the clipboard could not be converted.",
  "读取剪贴板失败": "Could not read the clipboard.",
  "当前窗口暂不支持 iPhone 相机，请使用截图粘贴或本地图片导入": "This window cannot take photos from an iPhone; paste a screenshot or add an image file instead.",
  // Live recording and translation
  "音频采集进程意外退出，录音已保留在恢复目录。": "The audio capture program ended unexpectedly; the recording was kept in the recovery folder.",
  "未知的实时翻译引擎协议：{}": "Unknown live translation engine: {}",
  "引擎密钥包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。": "The engine key contains invisible characters (copied along with it). Delete it and type it again.",
  "实时翻译连接地址无效：{}": "The live translation address is not valid: {}",
  "实时翻译连接超时（{} 无响应），正在重试。": "The live translation connection timed out (no answer within {}); trying again.",
  "实时翻译连接被拒绝（{}），请检查引擎配置。": "The live translation connection was refused ({}). Check the engine's settings.",
  "实时翻译连接失败（第 1 次）：{}": "The live translation connection failed (attempt 1): {}",
  "发送音频失败：{}": "Could not send the audio: {}",
  "翻译连接中断，正在重连。": "The translation connection dropped; reconnecting.",
  "翻译连接由服务端关闭，正在重连。": "The server closed the translation connection; reconnecting.",
  "翻译连接由服务端关闭（code={} {}），正在重连。": "The server closed the translation connection (code={} {}); reconnecting.",
  "翻译连接中断：{}": "The translation connection dropped: {}",
  "实时转写连接无响应，正在重连。": "The live transcription connection stopped answering; reconnecting.",
  "实时翻译引擎需要填写 DashScope 兼容 API Key": "The live translation engine needs a DashScope-compatible API key.",
  "发送 Qwen 会话配置失败": "Could not send the Qwen session settings.",
  "Qwen 实时引擎错误：{}": "Qwen live engine error: {}",
  "腾讯实时识别地址无效：{}": "The Tencent live recognition address is not valid: {}",
  "腾讯实时识别地址必须使用 wss://": "The Tencent live recognition address must use wss://",
  "腾讯实时识别地址缺少 AppID（路径需形如 /asr/v2/{appid}）": "The Tencent live recognition address lacks the AppID (the path must look like /asr/v2/{appid}).",
  "腾讯实时识别地址缺少主机名": "The Tencent live recognition address lacks a host name.",
  "腾讯实时识别地址不能包含查询参数": "The Tencent live recognition address cannot contain a query.",
  "腾讯实时识别需要填写 SecretId 与 SecretKey": "Tencent live recognition needs a SecretId and a SecretKey.",
  "腾讯引擎凭证 {} 包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。": "The Tencent credential {} contains invisible characters (copied along with it). Delete it and type it again.",
  "状态码 {}": "status {}",
  "腾讯实时识别错误（{}）：{}": "Tencent live recognition error ({}): {}",
  "火山同声传译需要填写 Access Key": "Volcano simultaneous interpretation needs an Access Key.",
  "开启火山翻译会话失败": "Could not open the Volcano translation session.",
  "火山翻译会话失败（{}）：{}": "The Volcano translation session failed ({}): {}",
  "保存录音失败：{}": "Could not save the recording: {}",
  "启动录音超时：音频设备没有响应。请检查系统声音设置或插拔音频设备后重试。": "Starting the recording timed out: the audio device did not answer. Check the sound settings, or unplug and replug the device, and try again.",
  "这份录音没有保留原始音轨，无法重新处理": "This recording kept no raw tracks, so it cannot be processed again.",
  "重新处理失败：原始音轨无法完成回声消除": "Processing again failed: the echo could not be cancelled from the raw tracks.",
  "这份录音正在重新处理，请等处理结束后再删除": "This recording is being processed again; delete it once that has finished.",
  "缺少麦克风权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → 麦克风」中允许 Kavro），然后重新启动 Kavro。": "The input device cannot be recorded: the audio server (PulseAudio or PipeWire) does not answer or has no input device. See Settings → Audio access, then try again.",
  "缺少“屏幕与系统音频录制”权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → 屏幕录制」中允许 Kavro），然后完全退出并重新启动 Kavro。": "The system audio cannot be recorded: the audio server (PulseAudio or PipeWire) does not answer or offers no monitor of the output. See Settings → Audio access, or record the microphone only.",
  "音频服务器（PulseAudio 或 PipeWire）在 {} 内没有应答，录音没有开始。请检查系统的声音服务后重试。": "The audio server (PulseAudio or PipeWire) did not answer within {}, so the recording did not start. Check the system's sound service and try again.",
  // Speaker labels and default titles
  "本机": "Local",
  "远端": "Remote",
  "发言人{}": "Speaker {}",
  "实时翻译": "Live translation",
  // Speech models
  "缺少校验值，已拒绝安装 {}": "No digest to check {} against, so it was not installed.",
  "模型校验失败：期望 {}，实际 {}": "The download does not match its published digest (expected {}, got {}). It was removed and nothing was installed.",
  "FunASR SeACo-Paraformer（本地·中文·带标点与说话人分离，~2.1 GiB）": "FunASR SeACo-Paraformer (local · Chinese · punctuation and speaker separation, ~2.1 GiB)",
  "Qwen3-ASR 1.7B（本地·Apple Silicon MLX 8-bit，推荐，~2 GiB）": "Qwen3-ASR 1.7B (local · Apple silicon MLX 8-bit, recommended, ~2 GiB)",
  "Qwen3-ASR 0.6B（本地·Apple Silicon MLX 4-bit，极速，~0.6 GiB）": "Qwen3-ASR 0.6B (local · Apple silicon MLX 4-bit, fastest, ~0.6 GiB)",
  "MOSS-Transcribe-Diarize 0.9B（本地·说话人分离·时间戳，Apple Silicon MLX 8-bit，~1.1 GiB）": "MOSS-Transcribe-Diarize 0.9B (local · speaker separation · timestamps, Apple silicon MLX 8-bit, ~1.1 GiB)",
  "VibeVoice-ASR-BitNet 1.5B（本地·CPU，中英法等 7 语种，~1.6 GiB）": "VibeVoice-ASR-BitNet 1.5B (local · CPU, 7 languages including Chinese, English and French, ~1.6 GiB)",
  "MLX-Whisper large-v3-turbo（本地·Apple Silicon，~1.5 GiB）": "MLX-Whisper large-v3-turbo (local · Apple silicon, ~1.5 GiB)",
  "WhisperX large-v3（本地·CPU，转写 + 词级对齐，~3 GiB）": "WhisperX large-v3 (local · CPU, transcription + word alignment, ~3 GiB)",
  "3D-Speaker CAM++ 声纹模型（sherpa-onnx·本地说话人识别，~28 MB）": "3D-Speaker CAM++ voiceprint model (sherpa-onnx · local speaker recognition, ~28 MB)",
  "未知的 STT 模型：{}": "Unknown speech model: {}",
  "未知的 STT 模型：{}/{}": "Unknown speech model: {}/{}",
  "磁盘空间不足：需要约 {} MB（含离线转写组件），剩余 {} MB。请清理后重试，或改用更小的模型。": "Not enough disk space: about {} MB is needed (with the offline transcription runtime) and {} MB is free. Free some space and try again, or choose a smaller model.",
  "模型 {} 没有可下载的文件": "The model {} has no file to download.",
  "模型下载失败": "The model download failed.",
  "已有一个模型正在下载，请等待它完成": "A model is already downloading; wait until it finishes.",
  "该引擎需要 Apple Silicon（MLX），无法在此设备上运行": "Needs Apple silicon (MLX): this engine cannot run on this computer.",
  "VibeVoice 的 vibeasr 程序没有 Linux 版本，无法在此设备上运行": "VibeVoice has no Linux program: this engine cannot run on this computer.",
  "{}，已拒绝下载 {}。请在 KAVRO_STT_DIGESTS_FILE 指向的 JSON 文件中写入 \"{}\": \"<64 位十六进制 SHA-256>\" 后重试": "{0}, so the download of {1} was refused. Add \"{2}\": \"<64 hex digits of SHA-256>\" to the JSON file named by KAVRO_STT_DIGESTS_FILE and try again.",
  "无法读取代码托管平台的发布信息：{}": "Could not read the release information from the code host: {}",
  "代码托管平台的发布信息不是 JSON 对象": "The code host's release information is not a JSON object.",
  "下载源公布的校验值无效（{}）": "The digest the download source publishes is not valid ({})",
  "下载源没有公布校验值": "The download source publishes no SHA-256 digest",
  "通过 {} 下载失败，正在尝试备用镜像（{}）": "The download through {} failed; trying a backup mirror ({}).",
  "所有下载源均失败，最后尝试的 {}：{}": "Every download source failed; the last one tried, {}, failed with: {}",
  "无法运行 FunASR Python：{}": "Could not run FunASR's Python: {}",
  "安装 FunASR 依赖失败：{}": "Could not install FunASR's packages: {}",
  "安装 FunASR 依赖失败，请检查网络后重试": "Could not install FunASR's packages. Check the network and try again.",
  "无法运行声纹 Python：{}": "Could not run the voiceprint engine's Python: {}",
  "安装 sherpa-onnx 失败：{}": "Could not install sherpa-onnx: {}",
  "安装 sherpa-onnx 失败（请检查网络，或手动安装到声纹虚拟环境）": "Could not install sherpa-onnx (check the network, or install it by hand into the voiceprint environment).",
  "无法运行 MLX Python：{}": "Could not run MLX's Python: {}",
  "安装 MOSS 转写依赖失败：{}": "Could not install MOSS's packages: {}",
  "安装 MOSS 转写依赖失败（请检查网络，或手动安装到 MLX 虚拟环境）": "Could not install MOSS's packages (check the network, or install them by hand into the MLX environment).",
  "安装 mlx-qwen3-asr 失败：{}": "Could not install mlx-qwen3-asr: {}",
  "安装 mlx-qwen3-asr 失败（请检查网络，或手动安装到 MLX 虚拟环境）": "Could not install mlx-qwen3-asr (check the network, or install it by hand into the MLX environment).",
  "未找到可用的 python3 解释器": "No usable python3 was found.",
  "无法创建 {} 虚拟环境：{}": "Could not create the {} environment: {}",
  "创建 {} 虚拟环境失败": "Creating the {} environment failed.",
  "无法创建 MLX 虚拟环境（python3 不可用）：{}": "Could not create the MLX environment (python3 is not usable): {}",
  "创建 MLX 虚拟环境失败": "Creating the MLX environment failed.",
  "安装 mlx-whisper 失败：{}": "Could not install mlx-whisper: {}",
  "安装 mlx-whisper 失败（请检查网络，或手动安装到 .venv-mlx）": "Could not install mlx-whisper (check the network, or install it by hand into .venv-mlx).",
  "未找到可用的 python3 解释器（whisperx 需要 3.10–3.13）": "No usable python3 was found (WhisperX needs 3.10–3.13).",
  "无法创建 WhisperX 虚拟环境：{}": "Could not create the WhisperX environment: {}",
  "创建 WhisperX 虚拟环境失败": "Creating the WhisperX environment failed.",
  "安装 whisperx 失败：{}": "Could not install whisperx: {}",
  "安装 whisperx 失败（请检查网络，或手动安装到 .venv-whisperx）": "Could not install whisperx (check the network, or install it by hand into .venv-whisperx).",
  "离线转写组件下载失败": "The offline transcription runtime could not be downloaded.",
  "离线转写组件包含不安全的条目（链接、设备或绝对路径），已拒绝安装": "The offline transcription runtime holds unsafe entries (links, devices or absolute paths), so it was not installed.",
  "无法解压离线转写组件：{}": "Could not unpack the offline transcription runtime: {}",
  "离线转写组件解压失败": "Unpacking the offline transcription runtime failed.",
  "离线转写组件不完整（缺少必要程序）": "The offline transcription runtime is incomplete (a program it needs is missing).",
  "离线转写组件校验失败：期望 {}，实际 {}": "The offline transcription runtime does not match its digest: expected {}, got {}.",
  "无法确定运行时父目录": "Could not find the folder for the runtime.",
  "MLX 进程退出：{}": "The MLX process ended: {}",
  "离线转写组件尚未下载，请先安装任意离线模型以自动获取运行时": "The offline transcription runtime is not downloaded yet. Install any offline model to get it.",
  // Notes and their cloud upload
  "OSS 上传地址无效": "The OSS upload address is not valid.",
  "本地记录不存在": "The recording does not exist.",
  "本地记录缺少音频路径": "The recording has no audio file.",
  "本地音频文件不存在或已被清理": "The audio file is missing or was cleaned up.",
  "OSS 上传网络错误：{}": "OSS upload network error: {}",
  "OSS 上传失败 (HTTP {}): {}": "OSS upload failed (HTTP {}): {}",
  "灵感音频文件不存在": "The note's audio file does not exist.",
  "本地 ASR 模型未安装，请先在设置中下载语音识别模型": "No local speech model is installed. Download one in Settings → Speech models first.",
  "灵感已删除或音频已更换，转写结果已丢弃": "The note was deleted or its audio replaced; the transcript was discarded.",
  "正在录音或实时转写中，请先结束后再记录语音灵感": "A recording or live transcription is running; end it before recording a voice note.",
  "音频采集进程意外退出，本次录音未保存。": "The audio capture program ended unexpectedly; this recording was not saved.",
  "录音未能保存，请重试": "The recording could not be saved; try again.",
  "语音记录": "Voice note",
  "语音记录 {}": "Voice note {}",
  "\n- [[{}|🔊 录音]]\n": "\n- [[{}|🔊 Recording]]\n",
  // Audio capture (sonotap)
  "音频采集启动失败：{}": "The audio capture could not start: {}",
  "无法使用麦克风：连接不到音频服务器（PulseAudio 或 PipeWire）。请确认音频服务器正在运行，并在系统的声音设置中选择输入设备，然后重新启动 Kavro。": "The microphone cannot be used: the audio server (PulseAudio or PipeWire) cannot be reached. Make sure it is running, choose an input device in the sound settings, then restart Kavro.",
  "无法录制系统音频：连接不到音频服务器（PulseAudio 或 PipeWire）。请确认音频服务器正在运行，并在系统的声音设置中选择输出设备，然后重新启动 Kavro。": "The system audio cannot be recorded: the audio server (PulseAudio or PipeWire) cannot be reached. Make sure it is running, choose an output device in the sound settings, then restart Kavro.",
  "重新处理失败：{}": "Processing again failed: {}",
  "重新处理失败：缺少原始麦克风音轨 (mic_raw.wav)": "Processing again failed: the raw microphone track (mic_raw.wav) is missing.",
  "重新处理失败：缺少原始系统音轨 (system_raw.wav)": "Processing again failed: the raw system track (system_raw.wav) is missing.",
  // Storage
  "现场录音进行中，请先结束录音再更改存储位置": "A recording is running; stop it before changing where files are stored.",
  "录音正在保存，请保存完成后再更改存储位置": "A recording is being saved; change where files are stored once it is saved.",
  // Transcription
  "程序正在退出，转写已停止": "Kavro is quitting; the transcription was stopped.",
  "发言人1": "Speaker 1",
  "Qwen3 适配器收到非 Qwen3 配置": "The Qwen3 engine was given settings of another engine.",
  "MOSS 适配器收到非 MOSS 配置": "The MOSS engine was given settings of another engine.",
  "WhisperX 适配器收到非 WhisperX 配置": "The WhisperX engine was given settings of another engine.",
  "无法创建转写临时目录（\"{}\"）：{} (os error {})": "Could not create the transcription's scratch folder (\"{}\"): {} (os error {})",
  "Whisper 适配器收到非 Whisper 配置": "The Whisper engine was given settings of another engine.",
  "Whisper 模型缺失：{}": "The Whisper model is missing: {}",
  "无法启动 Whisper：{}": "Could not start Whisper: {}",
  "Whisper 转写失败：{}": "Whisper failed: {}",
  "Whisper 未生成转写结果（期望 input.wav.json），音频可能没有可识别的语音": "Whisper produced no transcript (input.wav.json was expected); the audio may hold no speech it can recognise.",
  "无法读取 Whisper 输出（{}）：{}": "Could not read Whisper's output ({}): {}",
  "Whisper 未识别到语音，请确认音频不是静音": "Whisper recognised no speech. Check that the audio is not silent.",
  "VibeVoice 模型缺失：{}": "The VibeVoice model is missing: {}",
  "离线转写组件与当前引擎不匹配（VibeVoice 组件为单文件模式）。请在设置中删除并重新下载该模型以更新组件，或改用 Whisper 引擎。": "The offline transcription runtime does not suit this engine (the VibeVoice runtime is the single-file kind). Delete the model in Settings and download it again to update the runtime, or use the Whisper engine.",
  "无法启动 VibeVoice：{}": "Could not start VibeVoice: {}",
  "无法打开 VibeVoice 标准输入": "Could not open VibeVoice's standard input.",
  "VibeVoice 运行失败：{}": "VibeVoice failed while running: {}",
  "VibeVoice 转写失败：{}": "VibeVoice failed: {}",
  "VibeVoice 未识别到语音，请确认音频不是静音": "VibeVoice recognised no speech. Check that the audio is not silent.",
  "声纹模型未安装，请在设置中下载 3D-Speaker 声纹模型": "The voiceprint model is not installed. Download the 3D-Speaker voiceprint model in Settings.",
  "ffmpeg 未输出原因": "ffmpeg gave no reason",
  "转写组件未输出原因": "the transcription program gave no reason",
  "FFmpeg 转换音频失败：{}": "FFmpeg could not convert the audio: {}",
  "无法写入声纹分段文件：{}": "Could not write the voiceprint segment file: {}",
  "转写被中断，请重试": "The transcription was interrupted; try again.",
  "Qwen3-ASR 模型未安装，请先在设置中下载": "The Qwen3-ASR model is not installed. Download it in Settings first.",
  "STT 模型未安装：{}": "The speech model {} is not installed. Download it in Settings → Speech models.",
  "STT 模型未安装：{}/{}": "The speech model {}/{} is not installed. Download it in Settings → Speech models.",
  "本地转写缺少引擎配置": "Local transcription has no engine settings.",
  "转录失败": "Transcription failed",
  "这份录音没有保留可重试的音轨": "This recording kept no track to transcribe again.",
  "未知音轨": "Unknown track",
  "本地声纹模型未安装，请先在设置中下载声纹模型": "The local voiceprint model is not installed. Download it in Settings first."
};

// The core's English texts in Chinese.
const kChinese = {
  // The desktop
  "No sound settings program is installed (GNOME Settings, KDE System Settings or pavucontrol)": "没有安装声音设置程序（GNOME 设置、KDE 系统设置或 pavucontrol）",
  "The sound settings could not be started: {}": "无法启动声音设置：{}",
  "No file manager is available to show {}": "没有可用的文件管理器来显示 {}",
  // Audio access refused at a start: told in the audio server's terms
  "缺少麦克风权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → 麦克风」中允许 Kavro），然后重新启动 Kavro。": "无法录制输入设备：音频服务器（PulseAudio 或 PipeWire）没有响应或没有输入设备。请查看“设置 → 音频访问”后重试。",
  "缺少“屏幕与系统音频录制”权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → 屏幕录制」中允许 Kavro），然后完全退出并重新启动 Kavro。": "无法录制系统声音：音频服务器（PulseAudio 或 PipeWire）没有响应或没有输出的监听源。请查看“设置 → 音频访问”，或只录制麦克风。",
  "whisper.cpp's whisper-cli was not found in $PATH, /usr/local/bin or ~/.local/bin: build whisper.cpp from its source (git clone https://github.com/ggml-org/whisper.cpp, then cmake -B build -DBUILD_SHARED_LIBS=OFF and cmake --build build -j in it), copy build/bin/whisper-cli to ~/.local/bin and try again": "在 $PATH、/usr/local/bin 和 ~/.local/bin 中都没有找到 whisper.cpp 的 whisper-cli：请从源码构建 whisper.cpp（git clone https://github.com/ggml-org/whisper.cpp，然后在其中运行 cmake -B build -DBUILD_SHARED_LIBS=OFF 和 cmake --build build -j），把 build/bin/whisper-cli 复制到 ~/.local/bin 后重试",
  "ffmpeg and ffprobe were not found: install ffmpeg (for example your distribution's package) and try again": "未找到 ffmpeg 和 ffprobe：请安装 ffmpeg（例如发行版提供的软件包）后重试",
  // Feishu bot
  "Feishu App ID / Secret is not configured": "尚未配置飞书 App ID / Secret",
  "Feishu App Secret is not configured": "尚未配置飞书 App Secret",
  "No target chat configured": "尚未配置目标群聊",
  "Invalid Feishu id: {}": "无效的飞书 ID：{}",
  "Unknown bot channel: {}": "未知的机器人渠道：{}",
  "Failed to spawn Feishu bot: {}": "无法启动飞书机器人：{}",
  "Feishu {} failed: code={}, msg={}": "飞书{}失败：code={}，msg={}",
  "WS endpoint": "长连接地址请求",
  "bot info": "机器人信息请求",
  "card entity create": "卡片创建",
  "card stream finish": "流式卡片结束",
  "card stream push": "流式卡片推送",
  "card update": "卡片更新",
  "chat list": "群聊列表请求",
  "reply": "回复",
  "send message": "发送消息",
  "token": "令牌请求",
  "Feishu {} response is not JSON (HTTP {}): {}": "飞书{}的响应不是 JSON（HTTP {}）：{}",
  "Feishu {} failed: {}": "飞书{}失败：{}",
  "Feishu registration {} failed: {}": "飞书应用注册（{}）失败：{}",
  "Feishu registration URL is invalid: {}": "飞书应用注册地址无效：{}",
  "Feishu WS endpoint URL missing service_id": "飞书长连接地址缺少 service_id",
  "Feishu WS endpoint response missing URL": "飞书长连接响应缺少地址",
  "Feishu WS endpoint response missing data": "飞书长连接响应缺少数据",
  "Feishu bot info missing open_id": "飞书机器人信息缺少 open_id",
  "Feishu token response missing tenant_access_token": "飞书令牌响应缺少 tenant_access_token",
  "Feishu card entity response missing card_id": "飞书卡片响应缺少 card_id",
  "Feishu stream sequence is too large": "飞书流式卡片序号过大",
  // WebDAV
  "WebDAV sync is disabled": "WebDAV 同步未开启",
  "WebDAV password is not configured": "尚未保存 WebDAV 密码",
  "A WebDAV sync is already running": "已有 WebDAV 同步正在进行",
  "WebDAV request timed out": "WebDAV 请求超时",
  "Server URL is required": "请填写服务器地址",
  "Server URL is not a valid URL": "服务器地址不是有效的网址",
  "Server URL must use http or https": "服务器地址必须使用 http 或 https",
  "Server URL is missing a host": "服务器地址缺少主机名",
  "Server URL cannot be a base": "服务器地址无效",
  "Remote folder is not valid": "远端文件夹无效",
  "Authentication failed: check the username and app password": "认证失败：请检查用户名和应用密码",
  "Server responded with status {}": "服务器返回状态码 {}",
  "Download failed with status {}": "下载失败，状态码 {}",
  "Upload failed with status {}": "上传失败，状态码 {}",
  "Remote directory /{} does not exist and could not be created": "远端目录 /{} 不存在，且无法创建",
  "Cannot connect to the WebDAV server: {}": "无法连接 WebDAV 服务器：{}",
  "Could not save the WebDAV sync state: {}": "无法保存 WebDAV 同步状态：{}",
  "The WebDAV server's answer is larger than {}": "WebDAV 服务器的响应大于 {}",
  "Server sent a malformed Digest challenge": "服务器发来的 Digest 认证质询格式错误",
  "Unsupported digest algorithm: {}": "不支持的 Digest 算法：{}",
  // The secret store
  "keyring locked": "钥匙串已锁定",
  "the secret store is not open": "密钥存储未打开",
  "The system keyring did not unlock: {}": "系统钥匙串未能解锁：{}",
  "Couldn't access platform secure storage: {}": "无法访问系统安全存储：{}",
  "the Secret Service did not answer within {}": "Secret Service 在 {} 内没有响应",
  "the Secret Service did not answer within {}; whether it made the change is not known": "Secret Service 在 {} 内没有响应；不确定更改是否已生效",
  "the session bus did not answer within {}": "会话总线在 {} 内没有响应",
  "the session bus did not answer within {}; whether the Secret Service made the change is not known": "会话总线在 {} 内没有响应；不确定 Secret Service 是否已做出更改",
  "the program is ending: the keyring had not answered": "程序正在退出：钥匙串没有响应",
  "the program is ending: the session bus had not answered": "程序正在退出：会话总线没有响应",
  "The settings were saved, but whether a password is kept could not be read: {}": "设置已保存，但无法读取是否保存了密码：{}",
  "The settings were saved, but whether an App Secret is kept could not be read: {}": "设置已保存，但无法读取是否保存了 App Secret：{}",
  "The WebDAV password was not saved: {}": "WebDAV 密码未保存：{}",
  // Storage and the vault
  "Local store {} is unreadable ({}); preserved as {}": "本地存储 {} 已损坏，无法读取（{}）；已另存为 {}",
  "Local store {} is unreadable ({}); could not preserve it ({})": "本地存储 {} 已损坏，无法读取（{}）；也未能另存（{}）",
  "Local vault is disabled": "本地知识库未开启",
  "Vault folder is not configured": "尚未设置知识库文件夹",
  "Vault path must be absolute": "知识库路径必须是绝对路径",
  "Unknown storage category: {}": "未知的存储类别：{}",
  "Storage category cannot be cleared: {}": "该存储类别不能清除：{}",
  "Storage category has no folder": "该存储类别没有文件夹",
  "No space left on device (os error 28)": "磁盘空间不足（os error 28）",
  "No such file or directory (os error 2)": "文件或文件夹不存在（os error 2）",
  // Notes, to-dos, agents, voiceprints, quitting
  "Inspiration text, image or audio is required": "请先写下文字，或添加图片或语音",
  "Inspiration not found": "找不到这条灵感",
  "Inspiration has no audio": "这条灵感没有语音",
  "Image file is empty": "图片文件是空的",
  "Todo title is required": "请填写待办标题",
  "MCP port is already in use": "该端口已被占用",
  "MCP port must be between 1 and 65535": "端口必须在 1 到 65535 之间",
  "Calendar events can only be created after explicit confirmation": "日历事件只有在你确认后才能创建",
  "Calendar start time must be an ISO-8601 timestamp": "日历开始时间必须是 ISO-8601 时间",
  "Calendar end time must be an ISO-8601 timestamp": "日历结束时间必须是 ISO-8601 时间",
  "Calendar end time must be later than start time": "日历结束时间必须晚于开始时间",
  "Voiceprint name is required": "请填写声纹名称",
  "Selected segment does not have usable audio timestamps": "所选片段没有可用的音频时间",
  "Stop the live recording before quitting": "请先停止录音再退出"
};

// A compiled table: exact texts, then templates (the most specific first).
function compile(table) {
  const exact = new Map();
  const patterns = [];
  for (const [key, value] of Object.entries(table)) {
    if (!key.includes('{}')) { exact.set(key, value); continue; }
    const source = key.split('{}').map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('([\\s\\S]*?)');
    patterns.push({ key, value, regex: new RegExp(`^${source}$`), fixed: key.length - 2 * (key.split('{}').length - 1) });
  }
  patterns.sort((a, b) => b.fixed - a.fixed);
  return { exact, patterns };
}

const kTables = { en: compile(kEnglish), zh: compile(kChinese) };
const kHan = /[\u3400-\u4dbf\u4e00-\u9fff]/;
// "设备未响应 / device did not respond": the card's texts carry both languages.
const kBilingual = /^([^/]*?[\u3000-\u9fff\uff00-\uffef][^/]*?)\s*\/\s+([A-Za-z][\s\S]*)$/;

// `value` with its "{}" (in order) or "{n}" (by position) filled from parts.
function fill(value, parts) {
  let next = 0;
  return value.replace(/\{(\d*)\}/g, (_, n) => {
    const part = n === '' ? parts[next++] : parts[Number(n)];
    return part ?? '';
  });
}

function lookup(table, text) {
  if (table.exact.has(text)) return { value: table.exact.get(text), parts: [] };
  for (const p of table.patterns) {
    const m = p.regex.exec(text);
    if (m) return { value: p.value, key: p.key, parts: m.slice(1) };
  }
  return null;
}

function translate(text, language, depth) {
  if (!text || depth > 4) return text;
  const own = lookup(kTables[language], text);
  if (own) return fill(own.value, own.parts.map((p) => translate(p, language, depth + 1)));
  if (language === 'zh') {
    // A Chinese frame stays; the parts it carries are told in Chinese.
    const frame = lookup(kTables.en, text);
    if (frame && frame.parts.length) {
      return fill(frame.key, frame.parts.map((p) => translate(p, language, depth + 1)));
    }
  }
  const both = kBilingual.exec(text);
  if (both) return language === 'zh' ? both[1].trim() : both[2];
  return text;
}

function pageLanguage() { return locale() === 'zh-CN' ? 'zh' : 'en'; }

// A core text (an error, a state, a label) in the page's language.
export function coreText(value) {
  const text = String(value && value.message ? value.message : value ?? '');
  return translate(text, pageLanguage(), 0);
}

// A label the core gave (a speaker, a default title, a model's name) in the
// page's language. Labels can be a person's own words too ("远端" as a
// speaker's name): only a whole known label is told again, or a template
// whose parts are numbers ("发言人2").
export function coreLabel(value) {
  const text = String(value ?? '');
  const found = lookup(kTables[pageLanguage()], text);
  return found && found.parts.every((part) => /^\d+$/.test(part)) ? fill(found.value, found.parts) : text;
}

// Whether `text` still holds Chinese (for the page's own checks).
export function hasChinese(text) { return kHan.test(String(text ?? '')); }

// The older name the screens use for an error's text.
export const coreMessage = coreText;

// Why a model row's engine cannot run here, in the page's language.
export function unavailableReason(row) {
  if (row.provider === 'vibeasr') return t('settings.model.reason.vibeasr');
  if (['mlx', 'qwen3', 'moss'].includes(row.provider)) return t('settings.model.reason.apple');
  return coreText(row.reason || '');
}
