/* libpixbufloader-qx2bmp: Windows and OS/2 bitmaps for every program that
 * reads pictures through gdk-pixbuf, on libqxread's C interface alone.
 *
 * A whole file is opened on its descriptor, so that the library streams it
 * from there. An incremental load hands every chunk to the library, which
 * holds the bytes until it can read them; rows reach the pixbuf as they
 * come, in the file's own order where the file allows it, a band at a time
 * reported as painted. A damaged file gives every row, the missing ones
 * transparent black (black without alpha), and its error at the end. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#include <qx2bmp/read.h>
#include <stdio.h>

/* A band a viewer is told of at a time: about what the library decodes at
 * once by default. */
#define BAND_BYTES (1u << 20)

typedef struct {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  qxr_decoder *decoder;
  GdkPixbuf *pixbuf;     /* made once the headers are known */
  gboolean stored_order; /* rows come bottom row first */
  guint band;            /* rows a read asks for, and reports painted */
  guint rows_done;       /* rows delivered, in the order they come */
  gboolean finished;     /* every row delivered, or the decoding failed */
  GError *failure;       /* why the load failed, said again at its end */
  gchar *damage;         /* a damaged file's message, said at the end */
} Load;

/* ---- Errors -------------------------------------------------------------- */

/* A bitmap the library refuses is a well-formed file of a kind it does not
 * read: an image type it does not know, not a broken file. */
static GdkPixbufError error_code(qxr_status status) {
  switch (status) {
    case QXR_NOT_BITMAP:
    case QXR_REFUSED:
      return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case QXR_NO_MEMORY:
    case QXR_TOO_LARGE:
      return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    default:
      return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  }
}

static GError *new_error(qxr_status status, const char *message) {
  return g_error_new_literal(
      GDK_PIXBUF_ERROR, error_code(status),
      message != NULL && message[0] != '\0' ? message : "the bitmap cannot be read");
}

/* Fails the load: the error goes to the caller now and is kept for the
 * load's end. */
static gboolean fail(Load *load, GError **error, GError *failure) {
  if (load->failure == NULL) {
    load->failure = failure;
  } else {
    g_error_free(failure);
  }
  load->finished = TRUE;
  if (error != NULL) *error = g_error_copy(load->failure);
  return FALSE;
}

static gboolean fail_with(Load *load, GError **error, qxr_status status, const char *message) {
  return fail(load, error, new_error(status, message));
}

/* ---- The picture --------------------------------------------------------- */

static void free_pixels(guchar *pixels, gpointer unused) {
  (void)unused;
  g_free(pixels);
}

/* A pixbuf of the picture's size, its memory zeroed, so that rows not yet
 * come show transparent black; the rowstride is gdk-pixbuf's own. */
static GdkPixbuf *new_pixbuf(const qxr_info *info, GError **error) {
  const gboolean alpha = info->alpha != 0;
  if (info->width <= G_MAXINT && info->height <= G_MAXINT) {
    const int width = (int)info->width, height = (int)info->height;
    const int stride = gdk_pixbuf_calculate_rowstride(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    guchar *pixels = stride > 0 ? g_try_malloc0_n((gsize)height, (gsize)stride) : NULL;
    if (pixels != NULL) {
      return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, alpha, 8, width, height, stride,
                                      free_pixels, NULL);
    }
  }
  g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
              "not enough memory for a picture of %u x %u pixels", info->width, info->height);
  return NULL;
}

/* Once the headers are known: the size is offered, the decoding started and
 * the pixbuf made and handed over. `stored_order` asks for the rows as the
 * file stores them, so that a bottom-up file paints from its bottom row as
 * its bytes arrive; run-length data comes whole, so it is read top row
 * first. */
static gboolean prepare(Load *load, const qxr_info *info, gboolean stored_order, GError **error) {
  if (info->status != QXR_OK && info->status != QXR_DAMAGED) {
    return fail_with(load, error, info->status, info->reason);
  }
  if (info->width == 0 || info->height == 0) {
    return fail_with(load, error, QXR_DAMAGED, info->reason);
  }
  if (load->size_func != NULL) {
    int width = info->width <= G_MAXINT ? (int)info->width : G_MAXINT;
    int height = info->height <= G_MAXINT ? (int)info->height : G_MAXINT;
    load->size_func(&width, &height, load->user_data);
    /* gdk-pixbuf scales to any other size itself; 0 declines the picture. */
    if (width == 0 || height == 0) {
      return fail(load, error,
                  g_error_new(GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                              "the load was stopped once the size (%u x %u) was known", info->width,
                              info->height));
    }
  }
  load->stored_order = stored_order && !info->top_down && !info->run_length;
  const qxr_format format = info->alpha ? QXR_FORMAT_RGBA8 : QXR_FORMAT_RGB8;
  const qxr_status started = qxr_start(
      load->decoder, format, QXR_START_SRGB | (load->stored_order ? QXR_START_STORED_ORDER : 0));
  if (started != QXR_OK) return fail_with(load, error, started, qxr_message(load->decoder));
  GError *no_pixbuf = NULL;
  load->pixbuf = new_pixbuf(info, &no_pixbuf);
  if (load->pixbuf == NULL) return fail(load, error, no_pixbuf);
  const guint stride = (guint)gdk_pixbuf_get_rowstride(load->pixbuf);
  load->band = load->updated_func != NULL ? MAX(1u, BAND_BYTES / stride) : info->height;
  if (load->prepared_func != NULL) load->prepared_func(load->pixbuf, NULL, load->user_data);
  return TRUE;
}

/* Every row has come: the library lets go of the bytes it holds now rather
 * than at the load's end. */
static void release_input(Load *load) {
  qxr_close(load->decoder);
  load->decoder = NULL;
  load->finished = TRUE;
}

/* Reads every row the library can give now, a band at a time, each into
 * its own row of the pixbuf and reported painted. A damaged file's error
 * waits for the load's end; any other failure ends the load now. */
static gboolean deliver_rows(Load *load, GError **error) {
  const guint width = (guint)gdk_pixbuf_get_width(load->pixbuf);
  const guint height = (guint)gdk_pixbuf_get_height(load->pixbuf);
  const gsize stride = (gsize)gdk_pixbuf_get_rowstride(load->pixbuf);
  guchar *pixels = gdk_pixbuf_get_pixels(load->pixbuf);
  while (!load->finished) {
    const guint first = load->rows_done;
    const guint end = MIN(height, first + load->band);
    qxr_status status = QXR_OK;
    if (load->stored_order) {
      /* Up the picture: the stride between delivered rows is negative, so
       * each row is asked for on its own. */
      while (status == QXR_OK && load->rows_done < end) {
        uint32_t got = 0;
        status = qxr_read_rows(load->decoder, pixels + (height - 1 - load->rows_done) * stride,
                               stride, 1, &got);
        load->rows_done += got;
      }
    } else {
      uint32_t got = 0;
      status = qxr_read_rows(load->decoder, pixels + first * stride, stride, end - first, &got);
      load->rows_done += got;
    }
    if (load->rows_done > first && load->updated_func != NULL) {
      const guint top = load->stored_order ? height - load->rows_done : first;
      load->updated_func(load->pixbuf, 0, (int)top, (int)width, (int)(load->rows_done - first),
                         load->user_data);
    }
    switch (status) {
      case QXR_NEED_INPUT:
        return TRUE;
      case QXR_OK:
        if (load->rows_done == height) release_input(load);
        break;
      case QXR_DAMAGED:
        load->damage = g_strdup(qxr_message(load->decoder));
        release_input(load);
        return TRUE;
      default:
        return fail_with(load, error, status, qxr_message(load->decoder));
    }
  }
  return TRUE;
}

/* ---- Whole files --------------------------------------------------------- */

static void close_load(Load *load) {
  qxr_close(load->decoder);
  if (load->pixbuf != NULL) g_object_unref(load->pixbuf);
  if (load->failure != NULL) g_error_free(load->failure);
  g_free(load->damage);
}

/* The bitmap starts where the stream stands; the library reads the file
 * through a descriptor of its own. A damaged file gives no pixbuf here: a
 * whole load has one answer, the picture or why not. */
static GdkPixbuf *load_file(FILE *f, GError **error) {
  qxr_options options = {.size = sizeof options};
  const long at = ftell(f);
  if (at > 0) options.offset = (uint64_t)at;
  Load load = {0};
  const qxr_status opened = qxr_open_fd(fileno(f), &options, &load.decoder);
  if (opened != QXR_OK) {
    g_propagate_error(error, new_error(opened, qxr_message(NULL)));
    return NULL;
  }
  qxr_info info = {.size = sizeof info};
  GdkPixbuf *picture = NULL;
  if (qxr_get_info(load.decoder, &info) != QXR_OK) {
    fail_with(&load, error, QXR_BAD_CALL, qxr_message(load.decoder));
  } else if (info.status == QXR_DAMAGED) {
    fail_with(&load, error, QXR_DAMAGED, info.reason);
  } else if (prepare(&load, &info, FALSE, error) && deliver_rows(&load, error)) {
    if (load.damage != NULL) {
      fail_with(&load, error, QXR_DAMAGED, load.damage);
    } else {
      picture = g_object_ref(load.pixbuf);
    }
  }
  close_load(&load);
  return picture;
}

/* ---- Incremental loads --------------------------------------------------- */

static gpointer begin_load(GdkPixbufModuleSizeFunc size_func,
                           GdkPixbufModulePreparedFunc prepared_func,
                           GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                           GError **error) {
  qxr_decoder *decoder = NULL;
  const qxr_status opened = qxr_open_feed(NULL, &decoder);
  if (opened != QXR_OK) {
    g_propagate_error(error, new_error(opened, qxr_message(NULL)));
    return NULL;
  }
  Load *load = g_new0(Load, 1);
  load->size_func = size_func;
  load->prepared_func = prepared_func;
  load->updated_func = updated_func;
  load->user_data = user_data;
  load->decoder = decoder;
  return load;
}

/* The pixbuf once the headers have come, then the rows that came. */
static gboolean advance(Load *load, GError **error) {
  if (load->pixbuf == NULL) {
    qxr_info info = {.size = sizeof info};
    const qxr_status status = qxr_get_info(load->decoder, &info);
    if (status == QXR_NEED_INPUT) return TRUE;
    if (status != QXR_OK) return fail_with(load, error, status, qxr_message(load->decoder));
    if (!prepare(load, &info, TRUE, error)) return FALSE;
  }
  return deliver_rows(load, error);
}

static gboolean load_increment(gpointer context, const guchar *bytes, guint size, GError **error) {
  Load *load = context;
  if (load->failure != NULL) return fail(load, error, g_error_copy(load->failure));
  /* Once every row has come, what follows is no part of the picture. */
  if (load->finished) return TRUE;
  const qxr_status status = qxr_feed(load->decoder, bytes, size, 0);
  if (status != QXR_OK) return fail_with(load, error, status, qxr_message(load->decoder));
  return advance(load, error);
}

/* The last bytes have come: rows the file lacks are made missing, and a
 * damaged file says so now, its pixbuf handed over already. */
static gboolean stop_load(gpointer context, GError **error) {
  Load *load = context;
  if (!load->finished) {
    const qxr_status status = qxr_feed(load->decoder, NULL, 0, 1);
    if (status != QXR_OK) {
      fail_with(load, NULL, status, qxr_message(load->decoder));
    } else {
      advance(load, NULL);
    }
  }
  if (load->failure == NULL && load->damage != NULL) {
    fail_with(load, NULL, QXR_DAMAGED, load->damage);
  }
  const gboolean whole = load->failure == NULL;
  if (!whole && error != NULL) *error = g_error_copy(load->failure);
  close_load(load);
  g_free(load);
  return whole;
}

/* ---- The module ---------------------------------------------------------- */

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
  module->load = load_file;
  module->begin_load = begin_load;
  module->stop_load = stop_load;
  module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
  static GdkPixbufModulePattern signature[] = {{"BM", NULL, 100}, {NULL, NULL, 0}};
  static gchar *mime_types[] = {"image/bmp", "image/x-bmp", "image/x-MS-bmp", NULL};
  static gchar *extensions[] = {"bmp", "dib", "rle", NULL};
  info->name = "qx2bmp";
  info->signature = signature;
  info->domain = "qx2bmp";
  info->description = "Windows and OS/2 bitmap (qx2bmp)";
  info->mime_types = mime_types;
  info->extensions = extensions;
  /* Every load has a decoder of its own; the library serves any number of
   * them on any number of threads. */
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = "";
}
