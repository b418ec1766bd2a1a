<?php
// Loads the service's classes (no Composer: one class per file in this folder) and turns PHP warnings into
// exceptions, so a failed file or database call can never pass silently into a stored version.

declare(strict_types=1);

spl_autoload_register(static function (string $class): void {
    $prefix = 'Duskmere\\Service\\';
    if (str_starts_with($class, $prefix)) {
        $file = __DIR__ . '/' . substr($class, strlen($prefix)) . '.php';
        if (is_file($file)) {
            require $file;
        }
    }
});

set_error_handler(static function (int $severity, string $message, string $file, int $line): bool {
    if ((error_reporting() & $severity) === 0) {
        return false;
    }
    throw new ErrorException($message, 0, $severity, $file, $line);
});

ini_set('display_errors', '0');
