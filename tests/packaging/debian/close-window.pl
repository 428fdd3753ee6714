#!/usr/bin/perl
# Asks an X window to close as a window manager would (WM_PROTOCOLS / WM_DELETE_WINDOW, sent to
# the client that made it), where no window manager runs: the program ends as when its window is
# closed, its shut-down and all. The root has no X library for perl, so the few requests are
# spoken on the server's socket directly.
#   usage: close-window.pl <window id>      (DISPLAY=:N names the local server)
use strict;
use warnings;
use IO::Socket::UNIX;

my $window = shift or die "usage: $0 <window id>\n";
my ($number) = ($ENV{DISPLAY} // '') =~ /^:(\d+)/ or die "DISPLAY is not a local :N\n";
my $x = IO::Socket::UNIX->new(Peer => "/tmp/.X11-unix/X$number") or die "cannot connect: $!\n";

sub read_bytes {
    my ($n, $buffer) = (shift, '');
    while (length($buffer) < $n) {
        my $got = sysread($x, $buffer, $n - length($buffer), length($buffer));
        die "the connection was lost\n" unless $got;
    }
    return $buffer;
}

# The next reply, past the events before it.
sub reply {
    while (1) {
        my $packet = read_bytes(32);
        my $kind = unpack('C', $packet);
        die 'X error ' . unpack('x C', $packet) . "\n" if $kind == 0;
        return $packet . read_bytes(unpack('x4 L', $packet) * 4) if $kind == 1;
    }
}

sub atom { # InternAtom
    my $name = shift;
    my $pad = (4 - length($name) % 4) % 4;
    syswrite($x, pack('C C S S x2 a*', 16, 0, 2 + (length($name) + $pad) / 4, length($name),
        $name . "\0" x $pad));
    return unpack('x8 L', reply());
}

# The set-up, little-endian, without authorisation (a local server started without -auth).
syswrite($x, pack('a1 x S S S S x2', 'l', 11, 0, 0, 0));
my ($accepted, undef, undef, undef, $more) = unpack('C C S S S', read_bytes(8));
read_bytes($more * 4);
die "the server refused the connection\n" unless $accepted == 1;

my ($protocols, $delete) = (atom('WM_PROTOCOLS'), atom('WM_DELETE_WINDOW'));
# SendEvent with no event mask: to the window's own client. The event: ClientMessage, format 32.
my $event = pack('C C S L L L L L L L', 33, 32, 0, $window, $protocols, $delete, 0, 0, 0, 0);
syswrite($x, pack('C C S L L', 25, 0, 11, $window, 0) . $event);
# GetInputFocus: its reply says the server has handled the event.
syswrite($x, pack('C x S', 43, 1));
reply();
