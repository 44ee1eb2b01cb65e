'use strict';
// How the page writes times, sizes, speeds and types, and the names and
// paths it builds.

const pad2 = (n) => String(n).padStart(2, '0');
function formatTime(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  // Beyond the dates a script can hold: no time to show.
  if (Number.isNaN(d.getTime())) return '—';
  return `${d.getFullYear()}/${pad2(d.getMonth() + 1)}/${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}
function formatSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return `${v.toFixed(1)} ${units[i]}`;
}
function formatSpeed(bps) {
  if (!bps) return '';
  if (bps >= 1024 ** 3) return `${(bps / 1024 ** 3).toFixed(1)} GB/s`;
  if (bps >= 1024 ** 2) return `${(bps / 1024 ** 2).toFixed(1)} MB/s`;
  if (bps >= 1024) return `${Math.round(bps / 1024)} KB/s`;
  return `${Math.round(bps)} B/s`;
}
const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
function extension(name) {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
}
const TYPE_NAMES = (() => {
  const t = {
    'jpg jpeg': 'JPEG 图片', png: 'PNG 图片', gif: 'GIF 图片', bmp: 'BMP 图片', webp: 'WebP 图片', svg: 'SVG 图片',
    ico: '图标文件', psd: 'PSD 图像', heic: 'HEIC 图片', txt: '文本文档', md: 'Markdown 文档', 'doc docx': 'Word 文档',
    'xls xlsx': 'Excel 工作表', 'ppt pptx': 'PowerPoint 演示文稿', pdf: 'PDF 文档', csv: 'CSV 文件', rtf: 'RTF 文档',
    mp4: 'MP4 视频', mkv: 'MKV 视频', avi: 'AVI 视频', mov: 'QuickTime 视频', wmv: 'WMV 视频', flv: 'Flash 视频',
    webm: 'WebM 视频', m4v: 'M4V 视频', mp3: 'MP3 音频', wav: 'WAVE 音频', flac: 'FLAC 音频', aac: 'AAC 音频',
    ogg: 'OGG 音频', m4a: 'M4A 音频', wma: 'WMA 音频', zip: 'ZIP 压缩文件', rar: 'RAR 压缩文件', '7z': '7Z 压缩文件',
    tar: 'TAR 压缩文件', gz: 'GZ 压缩文件', bz2: 'BZ2 压缩文件', xz: 'XZ 压缩文件', zst: 'Zstandard 压缩文件',
    exe: '应用程序', msi: '安装程序', bat: '批处理文件', cmd: '命令脚本', ps1: 'PowerShell 脚本', dll: '应用程序扩展',
    iso: '光盘映像文件', img: '磁盘映像文件', torrent: '种子文件', rs: 'Rust 源代码', c: 'C 源代码',
    cpp: 'C++ 源代码', h: 'C 头文件', py: 'Python 源代码', js: 'JavaScript 文件', ts: 'TypeScript 文件',
    json: 'JSON 文件', html: 'HTML 文档', css: '样式表', xml: 'XML 文件', 'yml yaml': 'YAML 文件',
    toml: 'TOML 文件', java: 'Java 源代码', go: 'Go 源代码', sh: 'Shell 脚本', sql: 'SQL 文件', ini: '配置文件',
    apk: 'Android 应用', jar: 'Java 归档',
  };
  const m = new Map();
  for (const [keys, text] of Object.entries(t)) for (const k of keys.split(' ')) m.set(k, text);
  return m;
})();
function typeText(entry) {
  if (entry.kind === 'Dir') return '文件夹';
  const ext = extension(entry.name);
  if (!ext) return '文件';
  return TYPE_NAMES.get(ext) || `${ext.toUpperCase()} 文件`;
}
const shortFp = (fp) => (fp.length > 16 ? `${fp.slice(0, 10)}…${fp.slice(-4)}` : fp);
const lastSegment = (p) => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
const fullPath = (name, folder = S.currentPath) => (folder ? `${folder}/${name}` : name);
const parentOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');

// A name a server gave may become one local file or folder name only when
// the local folder walk would accept it too.
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;
function validEntryName(name) {
  const bytes = new TextEncoder().encode(name).length;
  if (bytes < 1 || bytes > 255) return false;
  if (name === '.' || name === '..') return false;
  for (const ch of name) if (ch === '/' || ch === '\\' || ch === ':' || ch.codePointAt(0) < 32) return false;
  if (name.endsWith(' ') || name.endsWith('.')) return false;
  const dot = name.indexOf('.');
  const stem = (dot < 0 ? name : name.slice(0, dot)).replace(/[a-z]/g, (c) => c.toUpperCase());
  return !RESERVED.test(stem);
}
const badNameText = (name) => `远端返回非法条目名（拒绝写入本地）: ${JSON.stringify(name)}——已中止本次下载`;
// The chosen local folder and a name, joined the way this machine does.
function localJoin(folder, name) {
  return `${folder.replace(/[\\/]+$/, '')}${host.sep}${name}`;
}
