/* An ALSA playback device for benchmarks that takes samples at the pace of a
 * real sound card and writes them, as they are written to it, to a file:
 *
 *   pcm_type.qm_paced { lib "/path/libasound_module_pcm_qm_paced.so" }
 *   pcm.qm_raw { type qm_paced; file "/path/out.raw" }
 *
 * The file plugin over "null" takes everything at once, so a player drains its
 * ring faster than any stream can fill it and starves; this device frees
 * space in its buffer only as time passes at the stream's rate. When the
 * player falls behind, the device waits for it (as one that plays silence
 * would) instead of catching up faster than real time afterwards. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int file;          /* where the samples go */
  int timer;         /* ticks once a period: the poll descriptor */
  int64_t start_ns;  /* when frame 0 of the stream was due */
  uint64_t written;  /* frames the player handed over */
  uint64_t played;   /* frames the device took, at most `written` */
} Paced;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int paced_start(snd_pcm_ioplug_t *io) {
  Paced *p = io->private_data;
  const int64_t period_ns = (int64_t)io->period_size * 1000000000 / io->rate;
  struct itimerspec tick = {{period_ns / 1000000000, period_ns % 1000000000},
                            {period_ns / 1000000000, period_ns % 1000000000}};
  p->start_ns = now_ns() - (int64_t)(p->played * 1000000000 / io->rate);
  return timerfd_settime(p->timer, 0, &tick, NULL) == 0 ? 0 : -errno;
}

static int paced_stop(snd_pcm_ioplug_t *io) {
  Paced *p = io->private_data;
  struct itimerspec off;
  memset(&off, 0, sizeof off);
  timerfd_settime(p->timer, 0, &off, NULL);
  return 0;
}

static int paced_prepare(snd_pcm_ioplug_t *io) {
  Paced *p = io->private_data;
  p->written = p->played = 0;
  return 0;
}

/* The frames played so far (the pointer wraps at the boundary, which a
 * benchmark never reaches). */
static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t *io) {
  Paced *p = io->private_data;
  if (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING) {
    const int64_t now = now_ns();
    uint64_t due = (uint64_t)((now - p->start_ns) * (int64_t)io->rate / 1000000000);
    if (due > p->written) {
      /* Starved: the clock waits for the player. */
      p->start_ns = now - (int64_t)(p->written * 1000000000 / io->rate);
      due = p->written;
    }
    if (due > p->played) p->played = due;
  }
  return (snd_pcm_sframes_t)p->played;
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Paced *p = io->private_data;
  const size_t frame_bytes = (size_t)snd_pcm_format_physical_width(io->format) / 8 * io->channels;
  const char *from = (const char *)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
  size_t left = size * frame_bytes;
  while (left > 0) {
    const ssize_t n = write(p->file, from, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -EIO;
    from += n;
    left -= (size_t)n;
  }
  p->written += size;
  return (snd_pcm_sframes_t)size;
}

static int paced_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                              unsigned short *revents) {
  Paced *p = io->private_data;
  uint64_t ticks;
  (void)nfds;
  *revents = 0;
  if (pfd[0].revents & POLLIN) {
    while (read(p->timer, &ticks, sizeof ticks) > 0) {
    }
    *revents = POLLOUT;
  }
  return 0;
}

static int paced_close(snd_pcm_ioplug_t *io) {
  Paced *p = io->private_data;
  close(p->file);
  close(p->timer);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t paced_callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(qm_paced) {
  const char *file = NULL;
  snd_config_iterator_t i, next;
  Paced *p;
  int err;
  (void)root;
  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "file") == 0 && snd_config_get_string(n, &file) == 0) continue;
    SNDERR("qm_paced: unknown field %s", id);
    return -EINVAL;
  }
  if (!file) {
    SNDERR("qm_paced: no file");
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

  p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->file = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->file < 0 || p->timer < 0) {
    err = -errno;
    if (p->file >= 0) close(p->file);
    if (p->timer >= 0) close(p->timer);
    free(p);
    return err;
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "paced file device for benchmarks";
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  p->io.poll_fd = p->timer;
  p->io.poll_events = POLLIN;
  p->io.callback = &paced_callbacks;
  p->io.private_data = p;
  err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    close(p->file);
    close(p->timer);
    free(p);
    return err;
  }
  {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 3, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 4 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 2 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
      snd_pcm_ioplug_delete(&p->io);
      return err;
    }
  }
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(qm_paced);
