// Package scheduler runs jobs at fixed intervals on a small worker pool.
package scheduler

import (
	"context"
	"errors"
	"sync"
	"time"
)

import "log"

/// ErrStopped is returned by Submit after Stop.
var ErrStopped = errors.New("scheduler stopped")

const DefaultWorkers = 4

const (
	/// PriorityLow runs when nothing else waits.
	PriorityLow = iota
	PriorityNormal
	PriorityHigh
)

var (
	registry = map[string]*Job{}
	mu       sync.Mutex
)

/// Job is one unit of scheduled work.
type Job struct {
	Name     string
	Every    time.Duration
	Priority int
	run      func(context.Context) error
}

type Clock interface {
	Now() time.Time
	After(d time.Duration) <-chan time.Time
	embedded
}

type RunFunc func(context.Context) error

type Alias = Job

type (
	State  int
	Result struct{ Err error }
)

type Scheduler struct {
	clock   Clock
	jobs    chan *Job
	wg      sync.WaitGroup
	stopped bool
}

func New(clock Clock, workers int) *Scheduler {
	if workers <= 0 {
		workers = DefaultWorkers
	}
	s := &Scheduler{clock: clock, jobs: make(chan *Job, workers)}
	for i := 0; i < workers; i++ {
		s.wg.Add(1)
		go s.worker()
	}
	return s
}

func (s *Scheduler) Submit(j *Job) error {
	mu.Lock()
	defer mu.Unlock()
	if s.stopped {
		return ErrStopped
	}
	registry[j.Name] = j
	s.jobs <- j
	return nil
}

func (s *Scheduler) worker() {
	defer s.wg.Done()
	for j := range s.jobs {
		if err := j.run(context.Background()); err != nil {
			log.Printf("job %s: %v", j.Name, err)
		}
	}
}

func (s Scheduler) Stop() {
	close(s.jobs)
	s.wg.Wait()
}

func Every[T any](items []T, f func(T) bool) bool {
	for _, it := range items {
		if !f(it) {
			return false
		}
	}
	return true
}
