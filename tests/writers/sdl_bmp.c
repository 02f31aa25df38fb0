/* SDL2's side of check_writers.sh: writes a PAM picture as a BMP from a
 * surface of a given pixel format, and decodes a BMP the way SDL2 does.
 *
 * usage: sdl_bmp save FORMAT IN.pam OUT.bmp [legacy]
 *        sdl_bmp load IN.bmp OUT.pam
 *
 * FORMAT is an SDL pixel format name without its SDL_PIXELFORMAT_ prefix
 * (ARGB8888, RGB565, INDEX8, ...); an indexed surface gets the picture's own
 * colours as its palette. "legacy" sets SDL_HINT_BMP_SAVE_LEGACY_FORMAT.
 * Exit status 0 done, 1 failed, 2 usage, 3 SDL cannot save this format.
 */
#define SDL_MAIN_HANDLED /* no SDL_main: only surfaces and files are used */
#include <SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Call this straight after the SDL call that failed, before another one can replace the error
   text. The result serves as the exit status. */
static int fail(const char* what) {
  fprintf(stderr, "sdl_bmp: %s: %s\n", what, SDL_GetError());
  return 1;
}

/* The picture as RGBA32 bytes; our own PAM files only (DEPTH 1, 3 or 4). */
static unsigned char* read_pam(const char* path, int* w, int* h) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  char line[128];
  int depth = 0, maxval = 0;
  *w = *h = 0;
  /* Each sscanf stores a value only when its keyword matches, so header lines may come in any
     order and unknown ones are skipped. A missing field stays 0 and is turned down by the check
     below. */
  while (fgets(line, sizeof line, f) != NULL && strcmp(line, "ENDHDR\n") != 0) {
    sscanf(line, "WIDTH %d", w);
    sscanf(line, "HEIGHT %d", h);
    sscanf(line, "DEPTH %d", &depth);
    sscanf(line, "MAXVAL %d", &maxval);
  }
  unsigned char* rgba = NULL;
  /* The caps also keep later int arithmetic in range: a row of 65535 pixels takes 262140 bytes at
     w * 4. */
  if (*w > 0 && *h > 0 && *w <= 65535 && *h <= 65535 && maxval == 255 &&
      (depth == 1 || depth == 3 || depth == 4)) {
    const size_t n = (size_t)*w * (size_t)*h;
    rgba = malloc(n * 4);
    /* Declared outside the loop so that alpha stays 255 when the file has none: fread replaces
       only the first depth bytes. A grey sample of 80 becomes 80, 80, 80, 255. */
    unsigned char px[4] = {0, 0, 0, 255};
    for (size_t i = 0; rgba != NULL && i < n; ++i) {
      /* A picture cut short is dropped whole, and the caller sees NULL. */
      if (fread(px, 1, (size_t)depth, f) != (size_t)depth) {
        free(rgba);
        rgba = NULL;
        break;
      }
      if (depth == 1) px[1] = px[2] = px[0];
      memcpy(rgba + i * 4, px, 4);
    }
  }
  fclose(f);
  return rgba;
}

/* Builds the palette in order of first appearance, so the first pixel always gets index 0. Every
   NULL return leaves an SDL error set for the caller to print. */
static SDL_Surface* indexed(const unsigned char* rgba, int w, int h) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 8, SDL_PIXELFORMAT_INDEX8);
  if (s == NULL) return NULL;
  SDL_Color colours[256];
  int count = 0;
  for (int y = 0; y < h; ++y) {
    /* Rows are found through the pitch, which SDL may make wider than w. */
    Uint8* row = (Uint8*)s->pixels + (size_t)y * (size_t)s->pitch;
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = rgba + ((size_t)y * (size_t)w + (size_t)x) * 4;
      int i = 0;
      /* Alpha takes part in the match, so one RGB colour with two alpha values fills two entries. */
      while (i < count && !(colours[i].r == p[0] && colours[i].g == p[1] &&
                            colours[i].b == p[2] && colours[i].a == p[3]))
        ++i;
      if (i == count) {
        /* Indices are one byte, so a 257th distinct colour ends the attempt. */
        if (count == 256) {
          SDL_SetError("more than 256 colours");
          SDL_FreeSurface(s);
          return NULL;
        }
        colours[count++] = (SDL_Color){p[0], p[1], p[2], p[3]};
      }
      row[x] = (Uint8)i;
    }
  }
  if (SDL_SetPaletteColors(s->format->palette, colours, 0, count) != 0) {
    SDL_FreeSurface(s);
    return NULL;
  }
  return s;
}

static int save(const char* format, const char* in, const char* out, int legacy) {
  char name[64];
  /* RGB565 becomes SDL_PIXELFORMAT_RGB565, which is then compared with the name SDL itself reports
     for each known format. */
  snprintf(name, sizeof name, "SDL_PIXELFORMAT_%s", format);
  Uint32 target = SDL_PIXELFORMAT_UNKNOWN;
  static const Uint32 known[] = {
      SDL_PIXELFORMAT_INDEX8,   SDL_PIXELFORMAT_RGB332,   SDL_PIXELFORMAT_RGB444,
      SDL_PIXELFORMAT_RGB555,   SDL_PIXELFORMAT_BGR555,   SDL_PIXELFORMAT_ARGB4444,
      SDL_PIXELFORMAT_RGBA4444, SDL_PIXELFORMAT_ARGB1555, SDL_PIXELFORMAT_RGBA5551,
      SDL_PIXELFORMAT_RGB565,   SDL_PIXELFORMAT_BGR565,   SDL_PIXELFORMAT_RGB24,
      SDL_PIXELFORMAT_BGR24,    SDL_PIXELFORMAT_RGB888,   SDL_PIXELFORMAT_BGR888,
      SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_RGBA8888, SDL_PIXELFORMAT_ABGR8888,
      SDL_PIXELFORMAT_BGRA8888, SDL_PIXELFORMAT_ARGB2101010};
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (strcmp(SDL_GetPixelFormatName(known[i]), name) == 0) target = known[i];
  if (target == SDL_PIXELFORMAT_UNKNOWN) {
    fprintf(stderr, "sdl_bmp: unknown format %s\n", format);
    return 2;
  }
  int w, h;
  unsigned char* rgba = read_pam(in, &w, &h);
  if (rgba == NULL) {
    fprintf(stderr, "sdl_bmp: %s: not a picture of ours\n", in);
    return 1;
  }
  SDL_Surface* s;
  if (target == SDL_PIXELFORMAT_INDEX8) {
    s = indexed(rgba, w, h);
  } else {
    /* This surface borrows the rgba pixels instead of copying them, so rgba has to outlive it. The
       converted surface has pixels of its own. */
    SDL_Surface* src =
        SDL_CreateRGBSurfaceWithFormatFrom(rgba, w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
    s = src == NULL ? NULL : SDL_ConvertSurfaceFormat(src, target, 0);
    SDL_FreeSurface(src);
  }
  /* Both branches have finished reading the picture by now, and s does not point into it. */
  free(rgba);
  if (s == NULL) return fail(in);
  /* SDL looks the hint up while saving, so it must be set before SDL_SaveBMP. */
  if (legacy) SDL_SetHint(SDL_HINT_BMP_SAVE_LEGACY_FORMAT, "1");
  const int saved = SDL_SaveBMP(s, out);
  SDL_FreeSurface(s);
  if (saved != 0) {
    fprintf(stderr, "sdl_bmp: %s: %s\n", out, SDL_GetError());
    return 3;
  }
  return 0;
}

static int load(const char* in, const char* out) {
  SDL_Surface* loaded = SDL_LoadBMP(in);
  if (loaded == NULL) return fail(in);
  /* RGBA32 means the bytes R, G, B, A in memory order on any machine, which is the order an
     RGB_ALPHA file needs. */
  SDL_Surface* s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
  SDL_FreeSurface(loaded);
  if (s == NULL) return fail(in);
  FILE* f = fopen(out, "wb");
  int ok = f != NULL;
  if (ok) {
    fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", s->w,
            s->h);
    /* Written row by row to leave out any pitch padding; the first short write ends the loop. */
    for (int y = 0; ok && y < s->h; ++y)
      ok = fwrite((Uint8*)s->pixels + (size_t)y * (size_t)s->pitch, 4, (size_t)s->w, f) ==
           (size_t)s->w;
    /* fclose stands first so that it runs even after a failed write, and its own result counts
       because buffered data may only reach the disk here. */
    ok = fclose(f) == 0 && ok;
  }
  SDL_FreeSurface(s);
  if (!ok) fprintf(stderr, "sdl_bmp: cannot write %s\n", out);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  /* The optional last argument has an effect only if it is exactly "legacy"; any other word there
     still saves, without the hint. */
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "save") == 0)
    return save(argv[2], argv[3], argv[4], argc == 6 && strcmp(argv[5], "legacy") == 0);
  if (argc == 4 && strcmp(argv[1], "load") == 0) return load(argv[2], argv[3]);
  fprintf(stderr,
          "usage: sdl_bmp save FORMAT IN.pam OUT.bmp [legacy]\n"
          "       sdl_bmp load IN.bmp OUT.pam\n");
  return 2;
}
