/* A fixed-size ring buffer of bytes. */
#include <stddef.h>
#include <string.h>
#include "ring.h"

#define RING_CAPACITY 4096
#define RING_MASK (RING_CAPACITY - 1)
#define MIN(a, b) ((a) < (b) ? (a) : (b))

typedef unsigned char byte;

/** The buffer and its two cursors. */
struct ring {
    byte data[RING_CAPACITY];
    size_t head;
    size_t tail;
};

enum ring_status { RING_OK, RING_FULL, RING_EMPTY };

typedef enum ring_status (*ring_hook)(struct ring *r);

static size_t ring_used(const struct ring *r);
const char *ring_name(void);
int ring_init(struct ring *r);

/** Empties the buffer. */
int ring_init(struct ring *r)
{
    memset(r, 0, sizeof *r);
    return RING_OK;
}

static size_t ring_used(const struct ring *r)
{
    return r->head - r->tail;
}

size_t ring_write(struct ring *r, const byte *src, size_t n)
{
    size_t room = RING_CAPACITY - ring_used(r);
    size_t count = MIN(room, n);
    for (size_t i = 0; i < count; i++) {
        r->data[(r->head + i) & RING_MASK] = src[i];
    }
    r->head += count;
    return count;
}

const char *ring_name(void) { return "ring"; }

static int initialised = 0;

#ifdef RING_DEBUG
void ring_dump(const struct ring *r);
#endif
